#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/Core/Models/DecodingCache.h"
#include "engine/Core/Models/DecodingFallback.h"
#include "engine/Core/Models/TranscriptionTimings.h"

namespace sonara {

// Everything the text decoder returns for one window.
struct DecodingResult {
    std::string language{};
    // Language code to probability, from language detection.
    std::map<std::string, float> languageProbs{};
    std::vector<std::int64_t> tokens{};
    // Per token position, the log-probabilities recorded for it, by token id.
    std::vector<std::map<std::int64_t, float>> tokenLogProbs{};
    std::string text{};
    float avgLogProb = 0;
    float noSpeechProb = 0;
    float temperature = 0;
    float compressionRatio = 0;
    std::optional<DecodingCache> cache{};
    std::optional<TranscriptionTimings> timings{};
    // Nothing when no fallback test fired.
    std::optional<DecodingFallback> fallback{};

    // Empty texts and lists, zero figures, no cache, timings or fallback.
    static DecodingResult emptyResults() { return {}; }
};

}  // namespace sonara
