#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/Utilities/AllCases.h"
#include "engine/Utilities/JSONCoding.h"

namespace sonara {

enum class DecodingTask { transcribe, translate };

template <>
inline constexpr std::array<DecodingTask, 2> allCases<DecodingTask>{DecodingTask::transcribe, DecodingTask::translate};

// "transcribe" or "translate".
std::string_view description(DecodingTask task);
std::ostream& operator<<(std::ostream& out, DecodingTask task);

// Written as an object holding one key, the case name, with an empty object as its value.
OrderedJSON encodeDecodingTask(DecodingTask task);
// The object must hold exactly one of the two case names; other keys are ignored.
DecodingTask decodeDecodingTask(const JSONReader& reader);

enum class ChunkingStrategy { none, vad };

template <>
inline constexpr std::array<ChunkingStrategy, 2> allCases<ChunkingStrategy>{ChunkingStrategy::none,
                                                                            ChunkingStrategy::vad};

std::string_view rawValue(ChunkingStrategy strategy);
// The strategy whose raw value is `rawValue`; nothing for any other text.
std::optional<ChunkingStrategy> chunkingStrategyFromRawValue(std::string_view rawValue);

// One range of samples to transcribe, end exclusive; neither ordered nor checked.
struct SeekClip {
    std::int64_t start = 0;
    std::int64_t end = 0;
    friend bool operator==(const SeekClip&, const SeekClip&) = default;
};

// The settings of one transcription request. Build it with designated initialisers; a field left
// out takes the default below. `detectLanguage` left out is the opposite of `usePrefillPrompt`.
struct DecodingOptions {
    bool verbose = false;
    DecodingTask task = DecodingTask::transcribe;
    std::optional<std::string> language{};
    float temperature = 0.0f;
    float temperatureIncrementOnFallback = 0.2f;
    std::int64_t temperatureFallbackCount = 5;
    std::int64_t sampleLength = 224;
    std::int64_t topK = 5;
    bool usePrefillPrompt = true;
    bool usePrefillCache = true;
    bool detectLanguage = !usePrefillPrompt;
    bool skipSpecialTokens = false;
    bool withoutTimestamps = false;
    bool wordTimestamps = false;
    std::optional<float> maxInitialTimestamp{};
    std::optional<std::int64_t> maxWindowSeek{};
    std::vector<float> clipTimestamps{};
    float windowClipTime = 1.0f;
    std::optional<std::vector<std::int64_t>> promptTokens{};
    std::optional<std::vector<std::int64_t>> prefixTokens{};
    bool suppressBlank = false;
    // Its JSON key keeps the one-"p" spelling stored requests use, "supressTokens" (decoding also takes
    // "suppressTokens").
    std::vector<std::int64_t> suppressTokens{};
    std::optional<float> compressionRatioThreshold = 2.4f;
    std::optional<float> logProbThreshold = -1.0f;
    std::optional<float> firstTokenLogProbThreshold = -1.5f;
    std::optional<float> noSpeechThreshold = 0.6f;
    std::int64_t concurrentWorkerCount = 16;
    std::optional<ChunkingStrategy> chunkingStrategy{};

    // The sample ranges of `clipTimestamps` (seconds, start/end pairs; an odd last start runs to
    // `contentFrames`; none at all is the whole audio). A time that is not finite or whose sample
    // index does not fit 64 bits throws std::invalid_argument.
    std::vector<SeekClip> prepareSeekClips(std::int64_t contentFrames) const;

    // Keys are the field names in declaration order; optionals holding nothing are left out.
    OrderedJSON encode(const CodingPath& codingPath = {}) const;
    // Every non-optional field is required; no initialiser defaults apply.
    static DecodingOptions decode(const JSONReader& reader);
};

void to_json(OrderedJSON& json, const DecodingOptions& options);
void from_json(const OrderedJSON& json, DecodingOptions& options);

}  // namespace sonara
