/*
 * Answers a prediction by copying a precomputed slice out of two weight tables instead of running
 * any layers. The constructor checks the table shapes, keeps raw pointers into them and builds a
 * map from language token to table row. Each prediction then turns task and language into one
 * offset that serves both the key and the value table.
 */
#include "platform/ml/TextDecoderContextPrefillNetwork.h"

#include <algorithm>
#include <string>

namespace platform::ml {

TextDecoderContextPrefillNetwork::Dimensions TextDecoderContextPrefillNetwork::Dimensions::read(
    const ModelConfig& config, const std::filesystem::path& file) {
    // The values are matched to the struct's fields by position, so this order must follow the
    // declaration of Dimensions.
    return {config.dimension("n_text_layer", file), config.dimension("n_text_state", file),
            config.dimension("n_prefill", file), config.dimension("n_languages", file)};
}

void TextDecoderContextPrefillNetwork::Dimensions::writeTo(ModelConfig& config) const {
    config.dimensions["n_text_layer"] = layers;
    config.dimensions["n_text_state"] = width;
    config.dimensions["n_prefill"] = prefill;
    config.dimensions["n_languages"] = languages;
}

TextDecoderContextPrefillNetwork::TextDecoderContextPrefillNetwork(const ModelConfig& config,
                                                                   const std::filesystem::path& configFile,
                                                                   std::shared_ptr<const SafeTensors> weights)
    : dimensions_(Dimensions::read(config, configFile)), weights_(std::move(weights)) {
    const Shape tableShape{tasks, dimensions_.languages, dimensions_.cacheRows(), dimensions_.prefill};
    // keys_ and values_ point into the file's mapping, and the weights_ member keeps that mapping
    // alive. The parameter was moved into it, so the body must use the member.
    keys_ = weights_->require(keyTable, DataType::float16, tableShape).values<Half>().data();
    values_ = weights_->require(valueTable, DataType::float16, tableShape).values<Half>().data();
    const auto tokens =
        weights_->require(languageTokens, DataType::int32, {dimensions_.languages}).values<std::int32_t>();
    for (std::size_t row = 0; row < tokens.size(); ++row) {
        // emplace() refuses a key that is already present. A repeated token would make the choice
        // of row ambiguous, so the load fails.
        if (!rows_.emplace(tokens[row], static_cast<std::int64_t>(row)).second) {
            throw ModelLoadError(weights_->path().string() + ": language token " + std::to_string(tokens[row]) +
                                 " has two table rows");
        }
    }
}

ModelDescription TextDecoderContextPrefillNetwork::descriptionFor(const Dimensions& d) {
    const Shape cacheShape{1, d.cacheRows(), 1, d.prefill};
    return {{{"task", DataType::int32, {1}}, {"language", DataType::int32, {1}}},
            {{keyTable, DataType::float16, cacheShape}, {valueTable, DataType::float16, cacheShape}}};
}

FeatureProvider TextDecoderContextPrefillNetwork::predict(const FeatureProvider& inputs) const {
    const std::int32_t task = inputs.featureValue("task")->data<std::int32_t>()[0];
    const std::int32_t language = inputs.featureValue("language")->data<std::int32_t>()[0];
    // Task and row must both be known before the offset is computed, since the copy below has no
    // bounds check of its own.
    if (task != 0 && task != 1) {
        throw PredictionError("task " + std::to_string(task) + " is neither 0 (transcribe) nor 1 (translate)");
    }
    const auto row = rows_.find(language);
    if (row == rows_.end()) throw PredictionError("language token " + std::to_string(language) + " is not known");

    const std::size_t count = static_cast<std::size_t>(dimensions_.cacheRows() * dimensions_.prefill);
    // The table is row-major [task, language, E, P], so a slice is E * P elements long. With E =
    // 8, P = 3 and 5 languages, task 1 and row 2 give (1 * 5 + 2) * 24 = 168.
    const std::size_t offset = static_cast<std::size_t>(task * dimensions_.languages + row->second) * count;
    FeatureProvider outputs;
    for (const auto& [name, table] : {std::pair{keyTable, keys_}, std::pair{valueTable, values_}}) {
        MultiArray cache({1, dimensions_.cacheRows(), 1, dimensions_.prefill}, DataType::float16);
        // One flat copy is enough: the table's [E, P] slice and the output's [1, E, 1, P] list
        // their elements in the same order, as the extra dimensions are 1.
        std::copy_n(table + offset, count, cache.mutableData<Half>().data());
        outputs.set(name, std::move(cache));
    }
    return outputs;
}

}  // namespace platform::ml
