#pragma once

#include <optional>
#include <string>

#include "engine/Core/Configurations/DecodingOptions.h"

namespace sonara {

// Whether a decoded window must be decoded again at the next temperature, and which test decided.
struct DecodingFallback {
    bool needsFallback = false;
    // "firstTokenLogProbThreshold", "silence", "compressionRatioThreshold" or "logProbThreshold".
    std::string fallbackReason{};

    friend bool operator==(const DecodingFallback&, const DecodingFallback&) = default;

    // The first test that fires, in this order: the first-token flag (fallback); noSpeechProb above
    // noSpeechThreshold ("silence": kept, no fallback); compressionRatio above
    // compressionRatioThreshold; avgLogProb below logProbThreshold. An absent threshold skips its
    // test. Comparisons are strict and in 32-bit floats, so a NaN never fires. Nothing when no test
    // fires.
    static std::optional<DecodingFallback> make(const DecodingOptions& options, bool isFirstTokenLogProbTooLow,
                                                float noSpeechProb, float compressionRatio, float avgLogProb);
};

}  // namespace sonara
