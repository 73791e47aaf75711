/*
 * Checks which verdict DecodingFallback::make reaches from the options and the statistics of a
 * decoded result. Four tests run in a fixed order, first token, silence, compression ratio and
 * log-probability, and the first that fires decides. A verdict is a flag with a reason, or nothing
 * when no test fires.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/Core/Models/DecodingFallback.h"

namespace sonara {
namespace {

// Any ordering comparison with NaN is false, so a NaN on either side keeps a test from firing and
// the next one gets its turn.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The first-token threshold can stay set, because make receives the outcome of that test as a
// flag.
DecodingOptions withoutThresholds() {
    return DecodingOptions{.compressionRatioThreshold = std::nullopt,
                           .logProbThreshold = std::nullopt,
                           .noSpeechThreshold = std::nullopt};
}

TEST(DecodingFallbackTest, TestsRunInOrderAndCompareStrictlyInFloat) {
    struct Case {
        const char* name;
        DecodingOptions options;
        bool firstTokenTooLow;
        float noSpeechProb;
        float compressionRatio;
        float avgLogProb;
        // The flag is false for silence and true for the other three reasons.
        std::optional<DecodingFallback> expected;
    };
    const DecodingOptions defaults{};
    // nextafter gives the neighbouring float, the smallest possible step past a threshold.
    // Together with the case exactly at each threshold it shows that the comparisons are strict
    // and made in float: 0.6f is slightly larger than the double 0.6 and would fire against it.
    const std::vector<Case> cases = {
        {"first token wins over silence", defaults, true, 0.9f, 1.0f, 0.0f,
         DecodingFallback{true, "firstTokenLogProbThreshold"}},
        {"defaults exactly at every threshold", defaults, false, 0.6f, 2.4f, -1.0f, std::nullopt},
        {"silence wins over compression", defaults, false, 0.7f, 3.0f, -5.0f, DecodingFallback{false, "silence"}},
        {"no thresholds, no flag", withoutThresholds(), false, 1.0f, 100.0f, -100.0f, std::nullopt},
        {"compression just above", defaults, false, 0.0f, std::nextafter(2.4f, 3.0f), -5.0f,
         DecodingFallback{true, "compressionRatioThreshold"}},
        {"log-probability just below", defaults, false, 0.0f, 1.0f, std::nextafter(-1.0f, -2.0f),
         DecodingFallback{true, "logProbThreshold"}},
        {"silence just above", defaults, false, std::nextafter(0.6f, 1.0f), 1.0f, 0.0f,
         DecodingFallback{false, "silence"}},
        {"negative silence threshold fires at zero", DecodingOptions{.noSpeechThreshold = -0.5f}, false, 0.0f, 1.0f,
         0.0f, DecodingFallback{false, "silence"}},
        {"absent silence threshold skips to compression", DecodingOptions{.noSpeechThreshold = std::nullopt}, false,
         0.99f, 3.0f, 0.0f, DecodingFallback{true, "compressionRatioThreshold"}},
        {"NaN statistics never fire", defaults, false, kNaN, kNaN, kNaN, std::nullopt},
        {"NaN silence falls through to compression", defaults, false, kNaN, 3.0f, 0.0f,
         DecodingFallback{true, "compressionRatioThreshold"}},
        {"NaN compression falls through to log-probability", defaults, false, 0.0f, kNaN, -2.0f,
         DecodingFallback{true, "logProbThreshold"}},
        {"NaN thresholds never fire",
         DecodingOptions{.compressionRatioThreshold = kNaN, .logProbThreshold = kNaN, .noSpeechThreshold = kNaN}, false,
         1.0f, 100.0f, -100.0f, std::nullopt},
        {"the first-token threshold itself is not read", DecodingOptions{.firstTokenLogProbThreshold = 100.0f}, false,
         0.0f, 1.0f, 0.0f, std::nullopt},
    };
    for (const auto& c : cases) {
        // Adds the case name to any failure reported in this round.
        SCOPED_TRACE(c.name);
        const auto decision = DecodingFallback::make(c.options, c.firstTokenTooLow, c.noSpeechProb, c.compressionRatio,
                                                     c.avgLogProb);
        EXPECT_EQ(decision, c.expected);
    }
}

}  // namespace
}  // namespace sonara
