/*
 * Checks how the task retries a window at rising temperatures, and what each retry does to the
 * language, the prompt, the decoder cache, the timings and the reported window id. Most tests
 * script the fake decoder per call, run the task over an array of ones and compare the decoder's
 * logs, the captured log lines and the result. Calls are numbered across the whole run, so a
 * script decides by that number which attempt of which window falls back. Two tests skip the run
 * and call the temperature list and the finalisation directly.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/Core/TranscribeTask.h"
#include "engine/Utilities/WhisperError.h"
#include "platform/ml/Half.h"
#include "tests/engine/Core/TranscribeTaskFakes.h"
#include "tests/engine/Support/LogCapture.h"

namespace sonara {
namespace {

using namespace tasktest;
using platform::ml::Half;

// Every half value fits a float exactly, so the converted lists can be compared with plain
// equality, without a tolerance.
std::vector<float> asFloats(const std::vector<Half>& halves) {
    std::vector<float> floats;
    for (const auto h : halves) floats.push_back(h.toFloat());
    return floats;
}

TEST(TranscribeTaskFallbackTest, TemperaturesAreComputedInHalfPrecision) {
    struct Case {
        const char* name;
        DecodingOptions options;
        std::vector<float> expected;  // exact binary16 values
    };
    const Case cases[] = {
        // 3 x 0.199951171875 = 0.599853515625 lies halfway between two halves and rounds to the even one;
        // 5 x 0.199951171875 likewise rounds up to 1.
        {"defaults", {}, {0.0f, 0.199951171875f, 0.39990234375f, 0.599609375f, 0.7998046875f, 1.0f}},
        {"no fallbacks", {.temperature = 0.3f, .temperatureFallbackCount = 0}, {0.300048828125f}},
        {"quarter steps",
         {.temperature = 0.5f, .temperatureIncrementOnFallback = 0.25f, .temperatureFallbackCount = 2},
         {0.5f, 0.75f, 1.0f}},
        {"tenth steps",
         {.temperatureIncrementOnFallback = 0.1f, .temperatureFallbackCount = 2},
         {0.0f, 0.0999755859375f, 0.199951171875f}},
        {"no increment",
         {.temperature = 1.0f, .temperatureIncrementOnFallback = 0.0f, .temperatureFallbackCount = 2},
         {1.0f, 1.0f, 1.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(asFloats(TranscribeTask::temperatureFallbacks(c.options)), c.expected);
    }
}

// Covers a single window. An attempt is repeated while its result asks for a fallback and
// temperatures remain; when they run out, the last result is used even though it asked for
// another, hence "w5" after six failures.
TEST(TranscribeTaskFallbackTest, AttemptsRunUntilOneNeedsNoFallback) {
    struct Case {
        const char* name;
        std::int64_t fallbackCount;
        std::vector<bool> needsFallback;  // per decodeText call; later calls need none
        std::vector<std::string> temperatureLines;
        std::vector<std::string> fallbackLines;
        // The attempt index of the latest fallback, not the number of fallbacks: six fallbacks at
        // attempts 0 to 5 give 5, and a single one at attempt 0 gives 0.
        double totalDecodingFallbacks;
        // One reset for each fallback, including one after the last allowed attempt, plus one when
        // the window ends: 6 + 1 = 7 when every attempt falls back, and 1 when the first is good.
        std::size_t resets;  // in the fallback and after the window
        std::string text;
    };
    const std::vector<std::string> allSix{"Decoding Temperature: 0.0", "Decoding Temperature: 0.2",
                                          "Decoding Temperature: 0.4", "Decoding Temperature: 0.5996",
                                          "Decoding Temperature: 0.8", "Decoding Temperature: 1.0"};
    const Case cases[] = {
        // clang-format off
        {"first attempt is good", 5, {}, {allSix[0]}, {}, 0, 1, "w0"},
        {"second attempt is good", 5, {true}, {allSix[0], allSix[1]}, {"Fallback #1 (compressionRatioThreshold)"}, 0, 2,
         "w1"},
        // clang-format on
        {"every attempt falls back",
         5,
         std::vector<bool>(6, true),
         allSix,
         {"Fallback #1 (compressionRatioThreshold)", "Fallback #2 (compressionRatioThreshold)",
          "Fallback #3 (compressionRatioThreshold)", "Fallback #4 (compressionRatioThreshold)",
          "Fallback #5 (compressionRatioThreshold)", "Fallback #6 (compressionRatioThreshold)"},
         5,
         7,
         "w5"},
        {"no fallbacks allowed", 0, {true}, {allSix[0]}, {"Fallback #1 (compressionRatioThreshold)"}, 0, 2, "w0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stages stages;
        stages.decoder->decodeScript = [&](const DecodeCall&, std::size_t call) {
            // The size check comes first, since calls past the end of the list need no fallback.
            // Those calls still return a fallback object with its flag off, which proves that the
            // task looks at the flag and not only at whether the object is there.
            const bool fallback = call < c.needsFallback.size() && c.needsFallback[call];
            return resultOfCall(call, fallback ? std::optional(needsFallback("compressionRatioThreshold"))
                                               : std::optional(DecodingFallback{false, "silence"}));
        };
        // Created before the run and at debug level, so that the temperature and fallback lines
        // are captured.
        testing::LogCapture capture(Logging::LogLevel::debug);
        const auto task = stages.task();
        const auto result = task->run(ones(20000), DecodingOptions{.temperatureFallbackCount = c.fallbackCount});

        EXPECT_EQ(capture.lines("Decoding Temperature: "), c.temperatureLines);
        EXPECT_EQ(capture.lines("Fallback #"), c.fallbackLines);
        const auto& temperatureList = capture.lines("Decoding with temperatures ");
        // Has to stop the test on failure, because front() on an empty list is undefined. One line
        // also means that the temperatures were worked out for one window only.
        ASSERT_EQ(temperatureList.size(), 1u);
        if (c.fallbackCount == 5) {
            EXPECT_EQ(temperatureList.front(), "Decoding with temperatures [0.0, 0.2, 0.4, 0.5996, 0.8, 1.0]");
        }
        const auto timings = task->timings();
        EXPECT_EQ(timings.totalDecodingFallbacks, c.totalDecodingFallbacks);
        EXPECT_EQ(timings.decodingFallback > 0, !c.fallbackLines.empty());
        EXPECT_EQ(stages.decoder->resets.size(), c.resets);
        // The fake decoder leaves the cache at 43 after each call, so a 3 at the start of every
        // attempt shows that the reset took place before the retry.
        for (const auto& call : stages.decoder->decodeCalls) EXPECT_EQ(call.cacheLengthAtStart, 3);
        EXPECT_EQ(result->text(), c.text);
    }
}

TEST(TranscribeTaskFallbackTest, FallbackIndexCarriesAcrossWindowsAndSetsTheReportedWindowId) {
    // Window 1 falls back at attempts 0 and 1, window 2 at attempt 0, window 3 never.
    const std::vector<bool> pattern{true, true, false, true, false, false};
    Stages stages;
    stages.decoder->decodeScript = [&](const DecodeCall&, std::size_t call) {
        return resultOfCall(call, call < pattern.size() && pattern[call]
                                      ? std::optional(needsFallback("logProbThreshold"))
                                      : std::nullopt);
    };
    // The window id 99 is there to be overwritten; if it reached the callback, the task would have
    // passed on the decoder's own id.
    stages.decoder->report = TranscriptionProgress{.text = "partial", .windowId = 99};
    const auto task = stages.task();
    std::vector<double> fallbacksAfterWindow;
    // Reads the timings as each window's segments are announced. The task is captured by
    // reference: a copied pointer stored in the task's own callback would keep the task alive for
    // good.
    task->setSegmentDiscoveryCallback([&](const std::vector<TranscriptionSegment>&) {
        fallbacksAfterWindow.push_back(task->timings().totalDecodingFallbacks);
    });
    std::vector<std::int64_t> windowIds;
    std::vector<std::string> texts;
    task->run(ones(1040000), std::nullopt, [&](const TranscriptionProgress& progress) -> std::optional<bool> {
        windowIds.push_back(progress.windowId);
        texts.push_back(progress.text);
        // Alternates false and true, starting with false, so that an answer lost or replaced on
        // its way back to the decoder shows up in callbackAnswers.
        return windowIds.size() % 2 == 0;
    });
    // windows finished minus the latest fallback's attempt index, read when the report arrives
    EXPECT_EQ(windowIds, (std::vector<std::int64_t>{0, 0, -1, 0, 1, 2}));
    EXPECT_EQ(texts, std::vector<std::string>(6, "partial"));
    // Window 1 last fell back at attempt 1 and window 2 at attempt 0. Window 3 has no fallback and
    // keeps the 0 it inherited.
    EXPECT_EQ(fallbacksAfterWindow, (std::vector<double>{1, 0, 0}));
    const std::vector<std::optional<bool>> answers{false, true, false, true, false, true};
    EXPECT_EQ(stages.decoder->callbackAnswers, answers);
}

// The decoder may hold on to the closure for longer than the task lives. The closure must not own
// the task, or the reset below would not end it, and must not call the user's callback afterwards.
TEST(TranscribeTaskFallbackTest, ProgressClosureAnswersNothingWithoutACallbackOrOnceTheTaskIsGone) {
    Stages stages;
    stages.task()->run(ones(20000), std::nullopt);
    EXPECT_FALSE(static_cast<bool>(stages.decoder->lastCallback));

    int heard = 0;
    auto task = stages.task();
    task->run(ones(20000), std::nullopt, [&](const TranscriptionProgress&) -> std::optional<bool> {
        ++heard;
        return false;
    });
    // Copied out of the decoder. No report is configured, so the run itself never calls it, and
    // the direct call below is the first one heard.
    const auto closure = stages.decoder->lastCallback;
    ASSERT_TRUE(static_cast<bool>(closure));
    EXPECT_EQ(closure(TranscriptionProgress{}), std::optional<bool>(false));
    EXPECT_EQ(heard, 1);
    task.reset();
    EXPECT_EQ(closure(TranscriptionProgress{}), std::nullopt);
    EXPECT_EQ(heard, 1);
}

// The audio spans two windows and the first falls back once, so there are three attempts, with the
// starting temperature used again for the second window. Detection happens only for a multilingual
// model, when it is asked for and no language is given.
TEST(TranscribeTaskFallbackTest, LanguageIsDetectedAtEveryAttemptWhenTheRequestLeavesItOpen) {
    struct Case {
        const char* name;
        bool multilingual;
        DecodingOptions options;
        bool detectionFails;
        std::vector<float> detectTemperatures;
        std::vector<std::optional<std::string>> prefillLanguages;  // the first is the run's own prefill
        std::vector<std::optional<std::string>> decodeLanguages;
        std::size_t promptUpdates;
        std::string language;
    };
    using L = std::optional<std::string>;
    const DecodingOptions detect{.detectLanguage = true};
    const Case cases[] = {
        // clang-format off
        {"detected at each attempt", true, detect, false, {0.0f, 0.199951171875f, 0.0f},
         {L{}, "de", "fr", "de"}, {"de", "fr", "de"}, 3, "de"},
        // clang-format on
        // Each failed detection clears the run's language, so the last attempt's result names it.
        // clang-format off
        {"detection fails", true, detect, true, {0.0f, 0.199951171875f, 0.0f}, {L{}, L{}, L{}, L{}}, {L{}, L{}, L{}},
         3, "it2"},
        {"language given", true, {.language = "fr", .detectLanguage = true}, false, {}, {"fr"}, {"fr", "fr", "fr"}, 0,
         "it0"},
        {"English-only model", false, detect, false, {}, {L{}}, {L{}, L{}, L{}}, 0, "it0"},
        {"detection not asked", true, {}, false, {}, {L{}}, {L{}, L{}, L{}}, 0, "it0"},
        {"no prefill after detection", true, {.usePrefillPrompt = false, .detectLanguage = true}, false,
         {0.0f, 0.199951171875f, 0.0f}, {}, {"de", "fr", "de"}, 3, "de"},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stages stages;
        stages.decoder->multilingual = c.multilingual;
        stages.decoder->detectScript = [&](std::size_t call) {
            // An error from detection does not end the run: decoding goes on without a language,
            // and the prefill is repeated with none.
            if (c.detectionFails) throw WhisperError::decodingFailed("no language");
            DecodingResult detected;
            detected.language = call % 2 == 0 ? "de" : "fr";
            // Both values are exact in binary, and the decode results carry no timings of their
            // own, so the totals come from detections alone: three of them give 1.5 and 0.75.
            detected.timings = TranscriptionTimings{.decodingPredictions = 0.5, .decodingSampling = 0.25};
            return detected;
        };
        // The first window falls back once; every result names its own language.
        stages.decoder->decodeScript = [](const DecodeCall&, std::size_t call) {
            auto result = resultOfCall(call,
                                       call == 0 ? std::optional(needsFallback("logProbThreshold")) : std::nullopt);
            // Shows which result named the run's language. Without detection it is "it0": the
            // first attempt names it, even though that attempt fell back, and later results leave
            // it alone.
            result.language = "it" + std::to_string(call);
            return result;
        };
        testing::LogCapture capture(Logging::LogLevel::debug);
        const auto task = stages.task();
        const auto result = task->run(ones(500000), c.options);

        EXPECT_EQ(stages.decoder->detectTemperatures, c.detectTemperatures);
        EXPECT_EQ(stages.decoder->prefillLanguages, c.prefillLanguages);
        std::vector<std::optional<std::string>> decodeLanguages;
        for (const auto& call : stages.decoder->decodeCalls) decodeLanguages.push_back(call.language);
        EXPECT_EQ(decodeLanguages, c.decodeLanguages);
        EXPECT_EQ(capture.lines("Prefill prompt updated to: ").size(), c.promptUpdates);
        EXPECT_EQ(result->language(), c.language);
        // A detection that throws returns no timings, so nothing is added for it although its
        // temperature was logged.
        const double detections = c.detectionFails ? 0 : static_cast<double>(c.detectTemperatures.size());
        EXPECT_DOUBLE_EQ(task->timings().decodingPredictions, 0.5 * detections);
        EXPECT_DOUBLE_EQ(task->timings().decodingSampling, 0.25 * detections);
        // The prompt's content is checked only where a prefill rewrote it. With prefilling off the
        // update line is still logged once per detection, but the language token is not put in.
        // The first detection answers "de", hence the German token.
        if (c.promptUpdates > 0 && c.options.usePrefillPrompt && !c.detectionFails) {
            EXPECT_EQ(capture.lines("Prefill prompt updated to: ").front(),
                      "Prefill prompt updated to: [\"<|startoftranscript|>\", \"<|de|>\", \"<|transcribe|>\"]");
            EXPECT_EQ(stages.decoder->decodeCalls.front().prompt, (Ids{sotToken, germanToken, transcribeToken}));
        }
    }
}

// In contrast to a failed detection, an error from decodeText or from a prefill leaves the run
// with its kind and message unchanged, and the window is not counted as finished.
TEST(TranscribeTaskFallbackTest, DecoderErrorsEndTheRunWithThatError) {
    struct Case {
        const char* name;
        bool decodeThrows;
        int failingPrefill;
        // A throwing decodeText is logged before its script runs, so it counts as 1. Both prefill
        // failures come before decoding and leave 0.
        std::size_t decodeCalls;
    };
    const Case cases[] = {
        {"decodeText", true, -1, 1},
        {"the run's prefill", false, 0, 0},
        {"the prefill after a detection", false, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stages stages;
        // Needed for the last case: only a multilingual model runs the detection that leads to a
        // second prefill. That detection succeeds with the fake's default, German.
        stages.decoder->multilingual = true;
        stages.decoder->failingPrefill = c.failingPrefill;
        if (c.decodeThrows) {
            stages.decoder->decodeScript = [](const DecodeCall&, std::size_t) -> DecodingResult {
                throw WhisperError::decodingLogitsFailed("no logits");
            };
        }
        const auto task = stages.task();
        try {
            task->run(ones(20000), DecodingOptions{.detectLanguage = true});
            // Reached only if the run returns normally; without it, a run that swallowed the error
            // could pass unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const WhisperError& error) {
            EXPECT_EQ(error.kind(), WhisperError::Kind::decodingLogitsFailed);
            EXPECT_STREQ(error.what(), "no logits");
        }
        EXPECT_EQ(stages.decoder->decodeCalls.size(), c.decodeCalls);
        EXPECT_EQ(task->timings().totalDecodingWindows, 0.0);
    }
}

// Calls the finalisation directly, with no run before it. Only ids below the special range are
// decoded, then the joined text is trimmed at both ends; a missing language becomes "en".
TEST(TranscribeTaskFallbackTest, FinalisationKeepsTextTokensAndTrimsSpacesAndTabsOnly) {
    struct Case {
        const char* name;
        Ids tokens;
        std::optional<std::string> language;
        std::string text;
        std::string expectedLanguage;
    };
    const Case cases[] = {
        {"special and timestamp tokens are left out", {sotToken, 7, timeBegin, endToken}, std::nullopt, "w7", "en"},
        {"leading space goes, line break stays", {8}, "de", "hello\n", "de"},
        {"tabs and no-break spaces go", {9, 7, 9}, "fr", "x \t w7\t\u00A0x", "fr"},
        {"nothing to say", {sotToken, endToken}, std::nullopt, "", "en"},
    };
    Stages stages;
    stages.tokenizer->texts[8] = " hello\n";
    // Joined as 9, 7, 9, this text puts white space both at the ends and in the middle. The tab
    // and no-break space in front and the space and tab behind are removed, while the same
    // characters around "w7" stay.
    stages.tokenizer->texts[9] = "\t\u00A0x \t";
    const auto task = stages.task();
    TranscriptionSegment segment;
    // Differs from the text of every case, so the comparison shows that segments pass through
    // without being rebuilt from the tokens.
    segment.text = "kept as given";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = task->finalizeTranscriptionResult(c.tokens, {segment}, c.language,
                                                              TranscriptionTimings{.fullPipeline = 2.5});
        EXPECT_EQ(result->text(), c.text);
        EXPECT_EQ(result->language(), c.expectedLanguage);
        EXPECT_FALSE(result->seekTime().has_value());
        EXPECT_EQ(result->segments(), std::vector<TranscriptionSegment>{segment});
        EXPECT_EQ(result->timings().fullPipeline, 2.5);
    }
}

}  // namespace
}  // namespace sonara
