/*
 * Runs the text decoder over the prompt of each task and language and gathers the resulting cache
 * columns into one key table and one value table. A single DecoderState serves all the prompts: it
 * is rewound to the point where two prompts part, so shared positions are computed once. The store
 * step copies whatever the caches hold at that moment, so it has to follow the last step of its
 * prompt directly.
 */
#include "tools/ml/ContextPrefillWriter.h"

#include <algorithm>
#include <vector>

#include "platform/ml/TextDecoderContextPrefillNetwork.h"
#include "tools/ml/DecoderState.h"

namespace tools::ml {

using platform::ml::DataType;
using platform::ml::Half;
using platform::ml::MultiArray;
using Prefill = platform::ml::TextDecoderContextPrefillNetwork;

namespace {

// The audio array takes its shape from the mel model's own description, so the window length is
// not repeated here. The features then pass to the encoder under the same name they were produced
// with.
MultiArray silentEncoderOutput(const platform::ml::Model& melSpectrogram, const platform::ml::Model& audioEncoder) {
    const auto& audioShape = melSpectrogram.description().input("audio")->shape;
    const auto features = melSpectrogram.predict({{"audio", MultiArray(audioShape, DataType::float32)}});
    const auto encoded = audioEncoder.predict(
        {{"melspectrogram_features", *features.featureValue("melspectrogram_features")}});
    return *encoded.featureValue("encoder_output_embeds");
}

}  // namespace

std::filesystem::path writeContextPrefillModel(const std::filesystem::path& folder,
                                               platform::ml::ModelFolderWriter::Form form,
                                               const platform::ml::Model& melSpectrogram,
                                               const platform::ml::Model& audioEncoder,
                                               const platform::ml::Model& textDecoder,
                                               const WhisperPromptTokens& tokens) {
    const MultiArray silence = silentEncoderOutput(melSpectrogram, audioEncoder);
    DecoderState state(textDecoder);
    const Prefill::Dimensions dimensions{textDecoder.config().dimensions.at("n_text_layer"),
                                         textDecoder.config().dimensions.at("n_text_state"), tokens.prefillLength(),
                                         static_cast<std::int64_t>(tokens.languages.size())};
    const auto rows = static_cast<std::size_t>(dimensions.cacheRows());
    const auto prefill = static_cast<std::size_t>(dimensions.prefill);
    const auto length = static_cast<std::size_t>(state.cacheLength());
    const std::size_t tableEntry = rows * prefill;
    // The factor 2 is for the two tasks. With 1536 rows, a prefill of 3 and 99 languages, an entry
    // has 4608 values and each table 2 * 99 * 4608 = 912384.
    std::vector<Half> keys(2 * tokens.languages.size() * tableEntry), values(keys.size());

    // Each table entry takes cache columns 0 ..< P. Column 0 serves every entry, column 1 both tasks.
    auto store = [&](std::size_t task, std::size_t language) {
        const auto keyCache = state.keyCache().data<Half>(), valueCache = state.valueCache().data<Half>();
        // Entries are ordered by task first, then by language: with two languages, task 1 of
        // language 0 is entry 2. This has to agree with the axis order of tableShape below.
        const std::size_t entry = (task * tokens.languages.size() + language) * tableEntry;
        for (std::size_t row = 0; row < rows; ++row) {
            // A row is `length` values long in the cache but only `prefill` long in the table.
            // With 448 and 3, row 1 is read from 448 to 450 and written to 3 to 5 of its entry.
            std::copy_n(keyCache.begin() + std::ptrdiff_t(row * length), prefill,
                        keys.begin() + std::ptrdiff_t(entry + row * prefill));
            std::copy_n(valueCache.begin() + std::ptrdiff_t(row * length), prefill,
                        values.begin() + std::ptrdiff_t(entry + row * prefill));
        }
    };
    // Fills column 0 and leaves the state at position 1. For a model that is not multilingual this
    // is the only step, and both tasks store the same columns.
    state.step(tokens.startOfTranscript, silence);
    for (std::size_t language = 0; language < tokens.languages.size(); ++language) {
        if (tokens.multilingual) {
            // Drops the previous language's columns but keeps column 0; the step then writes
            // column 1.
            state.rewind(1);
            state.step(tokens.languages[language], silence);
        }
        for (std::size_t task = 0; task < 2; ++task) {
            if (tokens.multilingual) {
                // The first task leaves the state at position 3, so the second has to go back to 2
                // to replace column 2 while the language in column 1 stays.
                state.rewind(2);
                state.step(task == 0 ? tokens.transcribe : tokens.translate, silence);
            }
            store(task, language);
        }
    }

    platform::ml::ModelConfig config;
    config.kind = Prefill::kind;
    dimensions.writeTo(config);
    config.description = Prefill::descriptionFor(dimensions);
    platform::ml::SafeTensorsWriter weights;
    const platform::ml::Shape tableShape{Prefill::tasks, dimensions.languages, dimensions.cacheRows(),
                                         dimensions.prefill};
    weights.add<Half>(Prefill::keyTable, tableShape, keys);
    weights.add<Half>(Prefill::valueTable, tableShape, values);
    // Stored in the order of the tables' language axis, so that a token's position in this list is
    // its index there.
    weights.add<std::int32_t>(Prefill::languageTokens, {dimensions.languages}, tokens.languages);
    return platform::ml::ModelFolderWriter::write(folder, Prefill::kind, form, config, weights);
}

}  // namespace tools::ml
