/*
 * Tests the timing sheet: its defaults, derived rates, JSON form and the text report built from
 * it. Most tests start from a default sheet or from populatedSheet, whose round figures let the
 * expected rates and percentages be worked out by hand. Decoding is strict about missing keys and
 * encoding about non-finite values, while the report must print nan and inf without failing. The
 * report is checked both directly and through the log output of a TranscriptionResult.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "engine/Core/Models/TranscriptionResult.h"
#include "engine/Core/Models/TranscriptionTimings.h"
#include "tests/engine/Support/LogCapture.h"

namespace sonara {
namespace {

// The default of both time stamps. Being finite it can be written to JSON, where infinity would
// make encoding fail.
constexpr double kMax = std::numeric_limits<double>::max();

// The figures are chosen to give simple results: a 4 s pipeline over 20 s of audio is a real time
// factor of 0.2, and the first token comes 0.75 s after the start. Three decoding windows against
// two encoding runs reveal which count a line divides by.
TranscriptionTimings populatedSheet() {
    // clang-format off
    TranscriptionTimings t{.modelLoading = 2.5, .prewarmLoadTime = 1.25, .encoderLoadTime = 0.75,
                           .decoderLoadTime = 0.5, .tokenizerLoadTime = 0.125, .audioLoading = 0.5,
                           .audioProcessing = 0.02, .logmels = 0.1, .encoding = 0.8, .prefill = 0.005,
                           .decodingInit = 0.01, .decodingLoop = 1.6, .decodingPredictions = 1.2,
                           .decodingFiltering = 0.05, .decodingSampling = 0.04, .decodingFallback = 0.2,
                           .decodingWindowing = 0.03, .decodingKvCaching = 0.06, .decodingWordTimestamps = 0.01,
                           .decodingNonPrediction = 0.3, .totalAudioProcessingRuns = 2, .totalLogmelRuns = 2,
                           .totalEncodingRuns = 2, .totalDecodingLoops = 120, .totalKVUpdateRuns = 118,
                           .totalTimestampAlignmentRuns = 1, .totalDecodingFallbacks = 1, .totalDecodingWindows = 3,
                           .fullPipeline = 4.0};
    // clang-format on
    t.pipelineStart = 1000.0;
    t.firstTokenTime = 1000.75;
    t.inputAudioSeconds = 20.0;
    return t;
}

// Builds one segment per count. Only the number of tokens matters to the report, so each token has
// the same value.
std::vector<TranscriptionSegment> segmentsWithTokens(std::initializer_list<std::size_t> counts) {
    std::vector<TranscriptionSegment> segments;
    for (const auto count : counts)
        segments.push_back(TranscriptionSegment{.tokens = std::vector<std::int64_t>(count, 7)});
    return segments;
}

TEST(TranscriptionTimingsTest, DefaultSheetAndItsRates) {
    const TranscriptionTimings sheet;
    EXPECT_EQ(sheet.pipelineStart, kMax);
    EXPECT_EQ(sheet.firstTokenTime, kMax);
    EXPECT_EQ(sheet.inputAudioSeconds, 0.001);
    // Starts at 3 because the first three fields are the ones with non-zero defaults, checked just
    // above.
    for (std::size_t i = 3; i < TranscriptionTimings::fields().size(); ++i) {
        EXPECT_EQ(sheet.*TranscriptionTimings::fields()[i].member, 0.0) << TranscriptionTimings::fields()[i].key;
    }
    // With no pipeline time the factor is 0 / 0.001 = 0, the token rate is 0 / 0 = NaN and the
    // speed is 0.001 / 0 = infinity. The tiny default audio length keeps the first of these from
    // being NaN too.
    EXPECT_EQ(sheet.realTimeFactor(), 0.0);
    EXPECT_TRUE(std::isnan(sheet.tokensPerSecond()));
    EXPECT_EQ(sheet.speedFactor(), std::numeric_limits<double>::infinity());

    // The token rate divides decoding loops by the full pipeline, 500 / 10 = 50, and not by the 3
    // s decoding loop. The speed factor, 20 / 10, is the inverse of the real time factor.
    const TranscriptionTimings measured{.decodingLoop = 3, .totalDecodingLoops = 500, .fullPipeline = 10};
    auto withAudio = measured;
    withAudio.inputAudioSeconds = 20;
    EXPECT_EQ(withAudio.realTimeFactor(), 0.5);
    EXPECT_EQ(withAudio.speedFactor(), 2.0);
    EXPECT_EQ(withAudio.tokensPerSecond(), 50.0);
}

TEST(TranscriptionTimingsTest, EveryFieldRoundTripsThroughJSON) {
    TranscriptionTimings sheet;
    const auto& fields = TranscriptionTimings::fields();
    // Each field gets its own value, so two swapped fields would show. The added 1e-9 forces long
    // decimals that a shortened number format would lose.
    for (std::size_t i = 0; i < fields.size(); ++i) sheet.*fields[i].member = 0.1 * static_cast<double>(i + 1) + 1e-9;
    sheet.pipelineStart = 7.5e8 + 0.123456789;
    const auto json = sheet.encode();
    ASSERT_EQ(json.size(), 34u);
    std::size_t i = 0;
    for (const auto& item : json.items()) EXPECT_EQ(item.key(), fields[i++].key);
    const auto back = TranscriptionTimings::decode(JSONReader(parseJSON(json.dump())));
    // Exact comparison is intended: the written digits must restore the same double.
    for (const auto& field : fields) EXPECT_EQ(back.*field.member, sheet.*field.member) << field.key;
}

TEST(TranscriptionTimingsTest, GreatestFiniteDoubleIsWrittenSoThatItReadsBack) {
    const auto text = TranscriptionTimings{}.encode().dump();
    // All 17 digits are needed here. Rounded up to 1.798e+308, the number would exceed the range
    // of a double and could not be read back.
    EXPECT_NE(text.find(R"("pipelineStart":1.7976931348623157e+308)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("inputAudioSeconds":0.001)"), std::string::npos) << text;
    const auto back = TranscriptionTimings::decode(JSONReader(parseJSON(text)));
    EXPECT_EQ(back.pipelineStart, kMax);
    EXPECT_EQ(back.firstTokenTime, kMax);
}

TEST(TranscriptionTimingsTest, DecodingNeedsEveryKeyAndIgnoresOthers) {
    auto json = populatedSheet().encode();
    json["extra"] = "ignored";
    EXPECT_EQ(TranscriptionTimings::decode(JSONReader(json)).fullPipeline, 4.0);
    // The keys are samples from different places in the sheet. Each is removed from a new copy, so
    // only one is missing at a time.
    for (const char* key : {"fullPipeline", "pipelineStart", "decodingWordTimestamps"}) {
        auto missing = json;
        missing.erase(key);
        try {
            TranscriptionTimings::decode(JSONReader(missing));
            ADD_FAILURE() << "decoded without " << key;
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), DecodingError::Kind::keyNotFound) << key;
        }
    }
    auto wrongType = json;
    // A number inside a string is not converted but rejected.
    wrongType["logmels"] = "0.1";
    EXPECT_THROW(TranscriptionTimings::decode(JSONReader(wrongType)), DecodingError);
}

TEST(TranscriptionTimingsTest, NonFiniteFieldsFailEncoding) {
    for (const double bad : {std::numeric_limits<double>::infinity(), std::nan("")}) {
        TranscriptionTimings sheet;
        sheet.decodingSampling = bad;
        try {
            sheet.encode();
            ADD_FAILURE() << "encoded " << bad;
        } catch (const EncodingError& error) {
            // The path must name the offending field, so catching the error type alone would not
            // be enough.
            EXPECT_EQ(error.codingPath(), CodingPath{"decodingSampling"});
        }
    }
}

TEST(TranscriptionTimingsTest, PopulatedSheetGivesTheGoldenReport) {
    // Percentages are shares of the 4 s pipeline, so 0.5 s of audio loading is 12.50%. Windowing
    // prints 0.03 - 0.01 = 20 ms, because word timestamps have their own line. The average per
    // window is 1.6 / 2 = 0.80 s, using the two audio windows and not the three decoding windows.
    // The tokenizer's 0.125 s prints as 0.12, since an exact tie rounds to the even digit.
    const char* const expected =
        "---- Transcription Timings ----\n"
        "Audio Load:            500.00 ms /      1 runs (  500.00 ms/run) 12.50%\n"
        "Audio Processing:       20.00 ms /      2 runs (   10.00 ms/run)  0.50%\n"
        "Mels:                  100.00 ms /      2 runs (   50.00 ms/run)  2.50%\n"
        "Encoding:              800.00 ms /      2 runs (  400.00 ms/run) 20.00%\n"
        "Matrices Init:          10.00 ms /      1 runs (   10.00 ms/run)  0.25%\n"
        "Prefill:                 5.00 ms /      1 runs (    5.00 ms/run)  0.12%\n"
        "Decoding:             1200.00 ms /    120 runs (   10.00 ms/run) 30.00%\n"
        "Non-inference:         300.00 ms /    120 runs (    2.50 ms/run)  7.50%\n"
        "- Logit Filtering:      50.00 ms /    120 runs (    0.42 ms/run)  1.25%\n"
        "- Sampling:             40.00 ms /    120 runs (    0.33 ms/run)  1.00%\n"
        "- Kv Caching:           60.00 ms /    118 runs (    0.51 ms/run)  1.50%\n"
        "- Word Timestamps:      10.00 ms /      1 runs (   10.00 ms/run)  0.25%\n"
        "- Windowing:            20.00 ms /      3 runs (    6.67 ms/run)  0.50%\n"
        "Fallbacks:             200.00 ms /      1 runs (  200.00 ms/run)  5.00%\n"
        "Decoding Full Loop:   1600.00 ms /    120 runs (   13.33 ms/run) 40.00%\n"
        "-------------------------------\n"
        "Model Load Time:               2.50 seconds\n"
        "- Prewarm:                     1.25 seconds\n"
        "- Encoder:                     0.75 seconds\n"
        "- Decoder:                     0.50 seconds\n"
        "- Tokenizer:                   0.12 seconds\n"
        "Inference Duration (Global):   4.00 seconds\n"
        "- Decoding Loop (Avg/window):  0.80 seconds\n"
        "- Audio Windows:               2.00\n"
        "Time to first token:           0.75 seconds\n"
        "Total Tokens:                  12\n"
        "Tokens per Second:             30.00 tok/s\n"
        "Real Time Factor:              0.200\n"
        "Speed Factor:                  5.000\n"
        "Fallbacks:                     1.0";
    // Total Tokens comes from the segments, 7 + 5 = 12, while Tokens per Second uses the sheet's
    // 120 loops over 4 s. The two lines therefore need not agree.
    const TranscriptionResult result("text", segmentsWithTokens({7, 5}), "en", populatedSheet());
    testing::LogCapture capture(Logging::LogLevel::info);
    result.logTimings();
    // The whole report is one log entry with line breaks inside. The check is fatal because the
    // next line reads that entry.
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0], expected);
}

TEST(TranscriptionTimingsTest, ReportOfTheEdgeSheets) {
    // Returns what follows the label up to the end of its line, or an empty string if the label is
    // absent. The padding is part of the label, which tells the two Fallbacks lines apart: the
    // longer run of spaces matches only the last one.
    const auto lineOf = [](const std::string& report, const std::string& label) {
        const auto start = report.find(label);
        if (start == std::string::npos) return std::string();
        const auto end = report.find('\n', start);
        return report.substr(start + label.size(),
                             end == std::string::npos ? std::string::npos : end - start - label.size());
    };
    const auto empty = formatTimingReport(TranscriptionTimings{}, 0);
    // Both time stamps hold the same default, so their difference is 0 and not a huge number.
    EXPECT_EQ(lineOf(empty, "Time to first token:           "), "0.00 seconds");
    EXPECT_EQ(lineOf(empty, "Total Tokens:                  "), "0");
    EXPECT_EQ(lineOf(empty, "Real Time Factor:              "), "0.000");
    EXPECT_EQ(lineOf(empty, "Speed Factor:                  "), "inf");
    EXPECT_EQ(lineOf(empty, "Tokens per Second:             "), "nan tok/s");
    EXPECT_EQ(lineOf(empty, "- Decoding Loop (Avg/window):  "), "nan seconds");
    // Audio loading always counts as one run, so only the percentage, 0 / 0, is nan.
    EXPECT_EQ(lineOf(empty, "Audio Load:          "), "    0.00 ms /      1 runs (    0.00 ms/run)   nan%");
    EXPECT_EQ(lineOf(empty, "Fallbacks:                     "), "0.0");

    auto longLoop = populatedSheet();
    longLoop.decodingLoop = 8.0;             // longer than the 4 s pipeline: the loop is the reference
    longLoop.decodingWordTimestamps = 0.05;  // more than the windowing time
    const auto report = formatTimingReport(longLoop, 3);
    EXPECT_EQ(lineOf(report, "Decoding Full Loop:  "), " 8000.00 ms /    120 runs (   66.67 ms/run) 100.00%");
    // Windowing time is not clamped at zero: 0.03 - 0.05 gives -20 ms, or -6.67 ms for each of 3
    // runs, and -0.02 / 8 is -0.25% of the longer loop.
    EXPECT_EQ(lineOf(report, "- Windowing:         "), "  -20.00 ms /      3 runs (   -6.67 ms/run) -0.25%");
}

TEST(TranscriptionTimingsTest, ReportIsWrittenOnlyAtInfoOrDebug) {
    const TranscriptionResult result;
    for (const auto level : {Logging::LogLevel::none, Logging::LogLevel::error}) {
        // A new capture per level, destroyed before the next one is made.
        testing::LogCapture capture(level);
        result.logTimings();
        EXPECT_TRUE(capture.lines().empty());
    }
    testing::LogCapture capture(Logging::LogLevel::debug);
    result.logTimings();
    EXPECT_EQ(capture.lines().size(), 1u);
}

TEST(TranscriptionTimingsTest, AbsoluteTimeCountsFromTheReferenceDate) {
    // 2024-01-01T00:00:00Z is 725846400 s after 2001-01-01T00:00:00Z.
    EXPECT_GT(currentAbsoluteTime(), 725846400.0);
    // Twice the offset lies about 46 years after 2001. The bound catches a wrong epoch: seconds
    // counted from 1970 would already exceed it in 2024, at about 1.70 billion against 1.45
    // billion.
    EXPECT_LT(currentAbsoluteTime(), 725846400.0 * 2);
}

}  // namespace
}  // namespace sonara
