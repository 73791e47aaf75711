#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/Core/Models/WordTiming.h"
#include "engine/Utilities/JSONCoding.h"

namespace sonara {

// One timed stretch of decoded text with the figures of the window it came from.
struct TranscriptionSegment {
    std::int64_t id = 0;
    std::int64_t seek = 0;  // first sample of the window
    float start = 0;
    float end = 0;
    std::string text{};
    std::vector<std::int64_t> tokens{};
    // Per token position, the log-probabilities recorded for it, by token id.
    std::vector<std::map<std::int64_t, float>> tokenLogProbs{};
    float temperature = 0;
    float avgLogprob = 0;
    float compressionRatio = 0;
    float noSpeechProb = 0;
    // Absent unless word timestamps were produced; an empty list is not the same as none.
    std::optional<std::vector<WordTiming>> words{};

    float duration() const { return end - start; }

    friend bool operator==(const TranscriptionSegment&, const TranscriptionSegment&) = default;

    // Keys in field order; "words" left out when absent. Token ids of "tokenLogProbs" are decimal
    // string keys.
    OrderedJSON encode(const CodingPath& codingPath = {}) const;
    static TranscriptionSegment decode(const JSONReader& reader);
};

// True when some segment starts exactly where `segment` does; nothing else is compared.
bool contains(const std::vector<TranscriptionSegment>& segments, const TranscriptionSegment& segment);

}  // namespace sonara

template <>
struct std::hash<sonara::TranscriptionSegment> {
    std::size_t operator()(const sonara::TranscriptionSegment& segment) const noexcept;
};
