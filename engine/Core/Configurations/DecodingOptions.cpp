/*
 * Turns clip times in seconds into sample ranges, and carries the options to and from JSON.
 * Encoding and decoding spell out the same keys by hand, so a new field has to be added to both to
 * survive a round trip. Fields that may hold nothing go through the optional helpers or lookups,
 * which leave out or tolerate a missing key; the rest are looked up directly. The two JSON hooks
 * at the end only forward to the encode and decode members.
 */
#include "engine/Core/Configurations/DecodingOptions.h"

#include <cmath>
#include <stdexcept>

namespace sonara {
namespace {

// Clip positions are counted at this rate, so the content length passed to prepareSeekClips must
// be in samples at the same rate.
constexpr float kSampleRate = 16000.0f;
// 2^63 is exact in float; every rounded index below it in magnitude fits a signed 64-bit integer.
constexpr float kInt64Limit = 9223372036854775808.0f;

// Scales to samples and rounds to the nearest one: 1.5 s gives 24000. Both checks come before the
// cast, because converting a NaN, an infinity or an out-of-range float to an integer is undefined
// behaviour.
std::int64_t sampleIndex(float seconds) {
    const float samples = seconds * kSampleRate;
    // Tests the product rather than the input, so a finite time so large that the multiplication
    // overflows to infinity is rejected here too.
    if (!std::isfinite(samples)) {
        throw std::invalid_argument("Clip timestamp " + std::to_string(seconds) + " is not a finite time");
    }
    const float rounded = std::round(samples);  // halves away from zero
    // The bounds are asymmetric because -2^63 fits a signed 64-bit integer while 2^63 does not.
    if (rounded >= kInt64Limit || rounded < -kInt64Limit) {
        throw std::invalid_argument("Clip timestamp " + std::to_string(seconds) + " is beyond any sample position");
    }
    return static_cast<std::int64_t>(rounded);
}

// An absent value writes no key at all, not a null, and `encode` is called only when there is a
// value.
template <typename T, typename Encode>
void putIfPresent(OrderedJSON& json, const char* key, const std::optional<T>& value, Encode encode) {
    if (value) json[key] = encode(*value);
}

std::optional<float> optionalFloat(const JSONReader& reader, const char* key) {
    if (auto value = reader.optional(key)) return value->float32();
    return std::nullopt;
}

std::optional<std::vector<std::int64_t>> optionalTokens(const JSONReader& reader, const char* key) {
    if (auto value = reader.optional(key)) return value->int64Array();
    return std::nullopt;
}

}  // namespace

std::string_view description(DecodingTask task) { return task == DecodingTask::translate ? "translate" : "transcribe"; }

std::ostream& operator<<(std::ostream& out, DecodingTask task) { return out << description(task); }

OrderedJSON encodeDecodingTask(DecodingTask task) {
    OrderedJSON json = OrderedJSON::object();
    json[std::string(description(task))] = OrderedJSON::object();
    return json;
}

DecodingTask decodeDecodingTask(const JSONReader& reader) {
    const bool transcribe = reader.contains("transcribe");
    const bool translate = reader.contains("translate");
    // Equal flags mean that both names are present or neither is, so one test catches both cases.
    if (transcribe == translate) {
        throw DecodingError(DecodingError::Kind::typeMismatch, reader.codingPath(),
                            "Invalid number of keys found, expected one.");
    }
    const auto task = transcribe ? DecodingTask::transcribe : DecodingTask::translate;
    // Only the payload's type is checked; members inside the object are not read.
    const auto payload = reader[description(task)];
    if (!payload.value().is_object()) payload.failTypeMismatch("Dictionary<String, Any>");
    return task;
}

// This text is also what gets stored in JSON, so chunkingStrategyFromRawValue must accept each
// string returned here.
std::string_view rawValue(ChunkingStrategy strategy) { return strategy == ChunkingStrategy::vad ? "vad" : "none"; }

std::optional<ChunkingStrategy> chunkingStrategyFromRawValue(std::string_view rawValue) {
    if (rawValue == "none") return ChunkingStrategy::none;
    if (rawValue == "vad") return ChunkingStrategy::vad;
    return std::nullopt;
}

// Flattens the times into one list of points, completes it to an even count, then pairs
// neighbours. With times 1, 2.5 and 4 and 80000 content frames, the points are 16000, 40000, 64000
// and 80000, giving the clips 16000-40000 and 64000-80000.
std::vector<SeekClip> DecodingOptions::prepareSeekClips(std::int64_t contentFrames) const {
    std::vector<std::int64_t> points;
    points.reserve(clipTimestamps.size() + 1);
    for (const float seconds : clipTimestamps) points.push_back(sampleIndex(seconds));
    // Must run before the odd-count test: the single 0 makes the count odd, so the next line adds
    // the end and the clip covers the whole audio.
    if (points.empty()) points.push_back(0);
    if (points.size() % 2 == 1) points.push_back(contentFrames);
    std::vector<SeekClip> clips;
    clips.reserve(points.size() / 2);
    // The count is even by now, so reading `i + 1` stays in range.
    for (std::size_t i = 0; i < points.size(); i += 2) clips.push_back({points[i], points[i + 1]});
    return clips;
}

OrderedJSON DecodingOptions::encode(const CodingPath& path) const {
    // Builds an encoder for one key that hands encodeFloat the path extended by that key. It holds
    // `path` by reference, so it must not outlive this call.
    const auto floatAt = [&](const char* key) {
        return [&path, key](float v) { return encodeFloat(v, appending(path, key)); };
    };
    OrderedJSON json = OrderedJSON::object();
    json["verbose"] = verbose;
    json["task"] = encodeDecodingTask(task);
    putIfPresent(json, "language", language, [](const std::string& v) { return OrderedJSON(v); });
    json["temperature"] = floatAt("temperature")(temperature);
    json["temperatureIncrementOnFallback"] = floatAt("temperatureIncrementOnFallback")(temperatureIncrementOnFallback);
    json["temperatureFallbackCount"] = temperatureFallbackCount;
    json["sampleLength"] = sampleLength;
    json["topK"] = topK;
    json["usePrefillPrompt"] = usePrefillPrompt;
    json["usePrefillCache"] = usePrefillCache;
    json["detectLanguage"] = detectLanguage;
    json["skipSpecialTokens"] = skipSpecialTokens;
    json["withoutTimestamps"] = withoutTimestamps;
    json["wordTimestamps"] = wordTimestamps;
    putIfPresent(json, "maxInitialTimestamp", maxInitialTimestamp, floatAt("maxInitialTimestamp"));
    putIfPresent(json, "maxWindowSeek", maxWindowSeek, [](std::int64_t v) { return OrderedJSON(v); });
    json["clipTimestamps"] = encodeFloatArray(clipTimestamps, appending(path, "clipTimestamps"));
    json["windowClipTime"] = floatAt("windowClipTime")(windowClipTime);
    putIfPresent(json, "promptTokens", promptTokens, encodeInt64Array);
    putIfPresent(json, "prefixTokens", prefixTokens, encodeInt64Array);
    json["suppressBlank"] = suppressBlank;
    json["supressTokens"] = encodeInt64Array(suppressTokens);
    putIfPresent(json, "compressionRatioThreshold", compressionRatioThreshold, floatAt("compressionRatioThreshold"));
    putIfPresent(json, "logProbThreshold", logProbThreshold, floatAt("logProbThreshold"));
    putIfPresent(json, "firstTokenLogProbThreshold", firstTokenLogProbThreshold, floatAt("firstTokenLogProbThreshold"));
    putIfPresent(json, "noSpeechThreshold", noSpeechThreshold, floatAt("noSpeechThreshold"));
    json["concurrentWorkerCount"] = concurrentWorkerCount;
    putIfPresent(json, "chunkingStrategy", chunkingStrategy,
                 [](ChunkingStrategy v) { return OrderedJSON(std::string(rawValue(v))); });
    return json;
}

DecodingOptions DecodingOptions::decode(const JSONReader& reader) {
    DecodingOptions options;
    options.verbose = reader["verbose"].boolean();
    options.task = decodeDecodingTask(reader["task"]);
    if (auto value = reader.optional("language")) options.language = value->string();
    options.temperature = reader["temperature"].float32();
    options.temperatureIncrementOnFallback = reader["temperatureIncrementOnFallback"].float32();
    options.temperatureFallbackCount = reader["temperatureFallbackCount"].int64();
    options.sampleLength = reader["sampleLength"].int64();
    options.topK = reader["topK"].int64();
    options.usePrefillPrompt = reader["usePrefillPrompt"].boolean();
    options.usePrefillCache = reader["usePrefillCache"].boolean();
    // Read as stored, not derived from `usePrefillPrompt` as the member initialiser does.
    options.detectLanguage = reader["detectLanguage"].boolean();
    options.skipSpecialTokens = reader["skipSpecialTokens"].boolean();
    options.withoutTimestamps = reader["withoutTimestamps"].boolean();
    options.wordTimestamps = reader["wordTimestamps"].boolean();
    options.maxInitialTimestamp = optionalFloat(reader, "maxInitialTimestamp");
    if (auto value = reader.optional("maxWindowSeek")) options.maxWindowSeek = value->int64();
    options.clipTimestamps = reader["clipTimestamps"].float32Array();
    options.windowClipTime = reader["windowClipTime"].float32();
    options.promptTokens = optionalTokens(reader, "promptTokens");
    options.prefixTokens = optionalTokens(reader, "prefixTokens");
    options.suppressBlank = reader["suppressBlank"].boolean();
    // The stored spelling first; a document with neither key fails naming that one.
    const bool correctedKey = !reader.contains("supressTokens") && reader.contains("suppressTokens");
    options.suppressTokens = reader[correctedKey ? "suppressTokens" : "supressTokens"].int64Array();
    // Assigning the helper's result replaces the default, so a missing threshold key means no
    // threshold, not 2.4. Since encode omits an unset threshold, one that was switched off stays
    // off after a round trip.
    options.compressionRatioThreshold = optionalFloat(reader, "compressionRatioThreshold");
    options.logProbThreshold = optionalFloat(reader, "logProbThreshold");
    options.firstTokenLogProbThreshold = optionalFloat(reader, "firstTokenLogProbThreshold");
    options.noSpeechThreshold = optionalFloat(reader, "noSpeechThreshold");
    options.concurrentWorkerCount = reader["concurrentWorkerCount"].int64();
    if (auto value = reader.optional("chunkingStrategy")) {
        const auto raw = value->string();
        const auto strategy = chunkingStrategyFromRawValue(raw);
        // Without this check an unknown name would be stored as nothing and look the same as a
        // missing key.
        if (!strategy) value->failDataCorrupted("Cannot initialize ChunkingStrategy from invalid String value " + raw);
        options.chunkingStrategy = strategy;
    }
    return options;
}

void to_json(OrderedJSON& json, const DecodingOptions& options) { json = options.encode(); }
// Decoding finishes before the assignment, so if it throws, `options` keeps its earlier contents.
void from_json(const OrderedJSON& json, DecodingOptions& options) {
    options = DecodingOptions::decode(JSONReader(json));
}

}  // namespace sonara
