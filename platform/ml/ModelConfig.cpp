/*
 * Converts between a model folder's JSON description and a ModelConfig. read() loads the text
 * under a size cap and hands it to parse(), which takes the kind first, then the dimensions, the
 * inputs, the outputs and, where present, the alignment heads. The first problem found ends the
 * load with a ModelLoadError naming the file, so no partly filled config comes back. toJson()
 * writes the same keys but does not check the values, and dimension() serves lookups on a finished
 * config.
 */
#include "platform/ml/ModelConfig.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>

#include "platform/ml/ModelError.h"
#include "platform/sys/RegularFile.h"

namespace platform::ml {
namespace {

using Json = nlohmann::json;

// Description files are small; anything larger is not one.
constexpr std::uintmax_t maxDescriptionBytes = 1u << 20;

// Never returns, so callers may use an iterator or value straight after the check that guards it.
[[noreturn]] void fail(const std::filesystem::path& file, const std::string& problem) {
    throw ModelLoadError(file.string() + ": " + problem);
}

// The limits of the dimensions the networks read. Whisper's largest models have 32 layers of 20 heads, a
// width of 1280, 128 mel bands, 1500 encoder frames, 448 text positions, 51866 tokens and 100 languages.
constexpr std::pair<std::string_view, std::int64_t> dimensionLimits[] = {
    {"n_mels", 1024},        {"n_audio_ctx", 65536}, {"n_audio_state", 16384}, {"n_audio_head", 1024},
    {"n_audio_layer", 1024}, {"n_vocab", 1 << 24},   {"n_text_ctx", 65536},    {"n_text_state", 16384},
    {"n_text_head", 1024},   {"n_text_layer", 1024}, {"n_prefill", 65536},     {"n_languages", 1024},
};

// Shared by dimensions and shape entries, which differ only in the limit. With a limit of 1024,
// 1024 passes while 0 and 1025 are refused; 80.0 counts as a float and is not accepted as an
// integer.
std::int64_t readDimension(const Json& value, const std::filesystem::path& file, const std::string& what,
                           std::int64_t limit = ModelConfig::maxDimension) {
    if (!value.is_number_integer()) fail(file, what + " is not an integer");
    // The parser stores an integer without a minus sign as unsigned, so -3 fails the first test.
    // Comparing as unsigned also refuses values beyond the int64 range before the conversion
    // below.
    const bool positive = value.is_number_unsigned() && value.get<std::uint64_t>() >= 1 &&
                          value.get<std::uint64_t>() <= static_cast<std::uint64_t>(limit);
    if (!positive) fail(file, what + " must lie between 1 and " + std::to_string(limit));
    return value.get<std::int64_t>();
}

// Keeps the order of the list. The key must be present, but an empty list is accepted and gives no
// features.
std::vector<FeatureDescription> readFeatures(const Json& json, const char* key, const std::filesystem::path& file) {
    const auto list = json.find(key);
    if (list == json.end() || !list->is_array()) fail(file, std::string("\"") + key + "\" must be a list");
    std::vector<FeatureDescription> features;
    std::set<std::string> seen;
    for (const auto& entry : *list) {
        if (!entry.is_object()) fail(file, std::string("an entry of \"") + key + "\" is not an object");
        const auto name = entry.find("name");
        const auto dtype = entry.find("dtype");
        const auto shape = entry.find("shape");
        if (name == entry.end() || !name->is_string() || name->get<std::string>().empty()) {
            fail(file, std::string("an entry of \"") + key + "\" has no name");
        }
        FeatureDescription feature;
        feature.name = name->get<std::string>();
        const std::string where = "feature " + feature.name;
        // The set lives for one call, so names must be unique within the inputs or within the
        // outputs, while an input and an output may share one.
        if (!seen.insert(feature.name).second) fail(file, where + " is declared twice");
        // The type test must come before get, which throws the JSON library's own exception for a
        // value that is not a string.
        if (dtype == entry.end() || !dtype->is_string() ||
            !dataTypeFromName(dtype->get<std::string>(), feature.dataType)) {
            fail(file, where + " has no valid dtype");
        }
        // A MultiArray needs at least one dimension, so a shape without entries is refused here
        // already.
        if (shape == entry.end() || !shape->is_array() || shape->empty()) fail(file, where + " has no shape");
        for (const auto& dimension : *shape) feature.shape.push_back(readDimension(dimension, file, where + " shape"));
        features.push_back(std::move(feature));
    }
    return features;
}

// Layer and head are indices, so 0 is valid here, unlike in readDimension, and maxDimension itself
// is not.
std::vector<std::array<std::int64_t, 2>> readAlignmentHeads(const Json& list, const std::filesystem::path& file) {
    if (!list.is_array()) fail(file, "\"alignment_heads\" must be a list");
    std::vector<std::array<std::int64_t, 2>> heads;
    for (const auto& pair : list) {
        // The size is tested before either element is read, since indexing a constant JSON array
        // past its end is undefined.
        const bool valid = pair.is_array() && pair.size() == 2 && pair[0].is_number_unsigned() &&
                           pair[1].is_number_unsigned() &&
                           pair[0].get<std::uint64_t>() < std::uint64_t(ModelConfig::maxDimension) &&
                           pair[1].get<std::uint64_t>() < std::uint64_t(ModelConfig::maxDimension);
        if (!valid) fail(file, "an entry of \"alignment_heads\" is not a [layer, head] pair");
        heads.push_back({pair[0].get<std::int64_t>(), pair[1].get<std::int64_t>()});
    }
    return heads;
}

nlohmann::ordered_json featuresToJson(const std::vector<FeatureDescription>& features) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& feature : features) {
        // Each inner brace pair starts with a string, so the library builds an object rather than
        // a nested array.
        list.push_back({{"name", feature.name}, {"dtype", name(feature.dataType)}, {"shape", feature.shape}});
    }
    return list;
}

}  // namespace

std::string describe(const FeatureDescription& feature) {
    return std::string(name(feature.dataType)) + " " + describe(feature.shape);
}

// Matches the exact name: "n_mels" gives 1024, and a name outside the table gives maxDimension.
std::int64_t ModelConfig::limitOf(std::string_view dimension) {
    for (const auto& [name, limit] : dimensionLimits) {
        if (name == dimension) return limit;
    }
    return maxDimension;
}

ModelConfig ModelConfig::parse(std::string_view text, const std::filesystem::path& file) {
    // With exceptions turned off, a syntax error yields a discarded value, which lets fail()
    // report it with the file name.
    const Json json = Json::parse(text.begin(), text.end(), nullptr, false);
    if (json.is_discarded()) fail(file, "not valid JSON");
    if (!json.is_object()) fail(file, "not a JSON object");
    ModelConfig config;
    const auto kind = json.find("kind");
    if (kind == json.end() || !kind->is_string()) fail(file, "\"kind\" is missing");
    config.kind = kind->get<std::string>();
    const auto dimensions = json.find("dimensions");
    if (dimensions == json.end() || !dimensions->is_object()) fail(file, "\"dimensions\" must be an object");
    for (const auto& [key, value] : dimensions->items()) {
        config.dimensions[key] = readDimension(value, file, "dimension " + key, limitOf(key));
    }
    config.description.inputs = readFeatures(json, "inputs", file);
    config.description.outputs = readFeatures(json, "outputs", file);
    // A missing key leaves the optional empty, whereas an empty list sets it to an empty vector;
    // toJson() keeps that difference.
    if (const auto heads = json.find("alignment_heads"); heads != json.end()) {
        config.alignmentHeads = readAlignmentHeads(*heads, file);
    }
    return config;
}

ModelConfig ModelConfig::read(const std::filesystem::path& file) {
    std::string why;
    const auto text = sys::readRegularFile(file, why, maxDescriptionBytes);
    if (!text) fail(file, "cannot read the model description: " + why);
    return parse(*text, file);
}

// The ordered JSON type keeps the keys in the order they are set here; the dimensions come out
// sorted by name, as the map holds them.
std::string ModelConfig::toJson() const {
    nlohmann::ordered_json json;
    json["kind"] = kind;
    // Set even when there are no dimensions, because parse() refuses a description without this
    // object.
    json["dimensions"] = nlohmann::ordered_json::object();
    for (const auto& [key, value] : dimensions) json["dimensions"][key] = value;
    json["inputs"] = featuresToJson(description.inputs);
    json["outputs"] = featuresToJson(description.outputs);
    if (alignmentHeads) json["alignment_heads"] = *alignmentHeads;
    return json.dump(2);
}

std::int64_t ModelConfig::dimension(std::string_view key, const std::filesystem::path& file) const {
    const auto found = dimensions.find(key);
    if (found == dimensions.end()) fail(file, "dimension " + std::string(key) + " is missing");
    return found->second;
}

}  // namespace platform::ml
