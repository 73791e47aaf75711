/*
 * Reads a checkpoint's two JSON files into dimensions, prompt tokens and decoder options, splits
 * its weights into encoder and decoder tensors by name prefix, and hands the lot to
 * writeWhisperModels. The JSON goes through readJson and then field, which put the file, and for a
 * single entry its key, into the error text. Both JSON files are read in full before the weights
 * are opened, so a bad setting is reported before the large file is touched.
 */
#include "tools/ml/CheckpointConverter.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "platform/ml/SafeTensors.h"
#include "platform/ml/SafeTensorsWriter.h"

namespace tools::ml {
namespace {

using Json = nlohmann::json;

Json readJson(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error(file.string() + ": cannot be read");
    // With exceptions turned off, a syntax error yields a discarded value instead of a throw.
    // Broken JSON and valid JSON that is not an object, such as a bare list, thus end in the same
    // message with the file name.
    Json json = Json::parse(in, nullptr, false);
    if (json.is_discarded() || !json.is_object()) throw std::runtime_error(file.string() + ": not a JSON object");
    return json;
}

// Looks a required key up and converts it. A key that is present but null counts as the wrong
// type, not as missing, because the conversion is what fails.
template <typename T>
T field(const Json& json, const char* key, const std::filesystem::path& file) {
    const auto found = json.find(key);
    if (found == json.end()) throw std::runtime_error(file.string() + ": \"" + key + "\" is missing");
    try {
        return found->get<T>();
    } catch (const Json::exception&) {
        throw std::runtime_error(file.string() + ": \"" + key + "\" has the wrong type");
    }
}

WhisperDimensions readDimensions(const std::filesystem::path& file) {
    const Json config = readJson(file);
    WhisperDimensions d;
    d.nMels = field<std::int64_t>(config, "num_mel_bins", file);
    d.nAudioCtx = field<std::int64_t>(config, "max_source_positions", file);
    // The config has one width for both halves of the model: a d_model of 384 makes the audio
    // state and the text state 384 each.
    d.nAudioState = d.nTextState = field<std::int64_t>(config, "d_model", file);
    d.nAudioHead = field<std::int64_t>(config, "encoder_attention_heads", file);
    d.nAudioLayer = field<std::int64_t>(config, "encoder_layers", file);
    d.nVocab = field<std::int64_t>(config, "vocab_size", file);
    d.nTextCtx = field<std::int64_t>(config, "max_target_positions", file);
    d.nTextHead = field<std::int64_t>(config, "decoder_attention_heads", file);
    d.nTextLayer = field<std::int64_t>(config, "decoder_layers", file);
    return d;
}

WhisperPromptTokens readPromptTokens(const Json& generation, const std::filesystem::path& file) {
    WhisperPromptTokens tokens;
    tokens.startOfTranscript = field<std::int32_t>(generation, "decoder_start_token_id", file);
    const auto tasks = field<std::map<std::string, std::int32_t>>(generation, "task_to_id", file);
    // Tested before the lookups below, since at() on a missing task would throw an error that does
    // not name the file.
    if (!tasks.contains("transcribe") || !tasks.contains("translate")) {
        throw std::runtime_error(file.string() + ": \"task_to_id\" lacks transcribe or translate");
    }
    tokens.transcribe = tasks.at("transcribe");
    tokens.translate = tasks.at("translate");
    const auto languages = field<std::map<std::string, std::int32_t>>(generation, "lang_to_id", file);
    tokens.multilingual = generation.value("is_multilingual", true);
    if (tokens.multilingual) {
        for (const auto& entry : languages) tokens.languages.push_back(entry.second);
        // The map is ordered by language name, so the ids are put in ascending order here: de =
        // 50261 and en = 50259 become 50259, 50261. The position in this list is the language
        // index of the prefill tables.
        std::sort(tokens.languages.begin(), tokens.languages.end());
    } else if (languages.contains("<|en|>")) {
        // A model that is not multilingual still gets one language, so that tables sized by the
        // language count have one entry per task.
        tokens.languages = {languages.at("<|en|>")};
    }
    if (tokens.languages.empty()) throw std::runtime_error(file.string() + ": \"lang_to_id\" names no language");
    return tokens;
}

// The checkpoint's tensors below `prefix`, in their stored type.
platform::ml::SafeTensorsWriter tensorsBelow(const platform::ml::SafeTensors& weights, const std::string& prefix) {
    platform::ml::SafeTensorsWriter writer;
    for (const auto& name : weights.names()) {
        // The prefix only selects and stays part of the name. A tensor under neither of the two
        // prefixes used below, say proj_out.weight, goes into neither model.
        if (!name.starts_with(prefix)) continue;
        const auto& tensor = *weights.find(name);
        writer.add(name, tensor.dataType, tensor.shape, {tensor.bytes, tensor.byteCount});
    }
    writer.setMetadata("converter", "parlo-convert-whisper");
    return writer;
}

}  // namespace

WhisperModelPaths convertCheckpoint(const std::filesystem::path& checkpoint, const std::filesystem::path& out,
                                    Form form) {
    const WhisperDimensions dimensions = readDimensions(checkpoint / "config.json");
    const auto generationFile = checkpoint / "generation_config.json";
    const Json generation = readJson(generationFile);
    const WhisperPromptTokens tokens = readPromptTokens(generation, generationFile);
    TextDecoderOptions options;
    // Alignment heads are optional: without the key the options keep their defaults, but a key
    // that is not a list of number pairs is an error.
    if (generation.contains("alignment_heads")) {
        options.alignmentHeads = field<std::vector<std::array<std::int64_t, 2>>>(generation, "alignment_heads",
                                                                                 generationFile);
    }
    // This local keeps the weights open until writeWhisperModels has returned, so the tensor bytes
    // given to the writers stay valid throughout.
    const auto weights = platform::ml::SafeTensors::open(checkpoint / "model.safetensors");
    return writeWhisperModels(out, dimensions, tensorsBelow(*weights, "model.encoder."),
                              tensorsBelow(*weights, "model.decoder."), tokens, options, form);
}

}  // namespace tools::ml
