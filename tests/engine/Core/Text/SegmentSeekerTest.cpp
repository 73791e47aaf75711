/*
 * Checks how a decoded window is cut into segments and how far the seek position then moves. Each
 * test makes a token list, wraps it in a decoding result with known figures and passes it to the
 * seeker, which uses the timestamp tokens to find segment limits and the next seek in samples.
 * Windows are 480000 samples at 16000 Hz, which is 30 s. A window judged silent gives no segments
 * at all and is skipped as a whole.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/Core/Models/EngineDefaults.h"
#include "engine/Core/Text/SegmentSeeker.h"
#include "engine/Utilities/WhisperError.h"
#include "platform/ml/Half.h"
#include "tests/engine/Core/Text/SeekerTestTokens.h"

namespace sonara {
namespace {

using platform::ml::DataType;
using platform::ml::Half;
using platform::ml::MultiArray;
using namespace seekertest;

std::int64_t E() { return tokenizer().specialTokens().endToken; }
// The lookup result is dereferenced unchecked, so the text must be a single entry of the
// vocabulary.
std::int64_t text(const char* token) { return *tokenizer().convertTokenToId(token); }

DecodingResult resultOf(const Ids& tokens) {
    DecodingResult result;
    result.tokens = tokens;
    // The value depends on the position, so a slice of log-probabilities shows where it was cut:
    // index 4 carries -0.4.
    for (std::size_t i = 0; i < tokens.size(); ++i) result.tokenLogProbs.push_back({{tokens[i], -0.1f * float(i)}});
    result.avgLogProb = -0.2f;
    result.noSpeechProb = 0.1f;
    result.temperature = 0.4f;
    result.compressionRatio = 1.5f;
    return result;
}

SeekPointAndSegments seekOf(const Ids& tokens, const DecodingOptions& options = {}, std::int64_t currentSeek = 0,
                            std::int64_t allSegmentsCount = 0) {
    return SegmentSeeker().findSeekPointAndSegments(resultOf(tokens), options, allSegmentsCount, currentSeek, 480000,
                                                    16000, timeToken(), tokenizer().specialTokens().specialTokenBegin,
                                                    tokenizer());
}

TEST(SegmentSeekerTest, CutsWindowsAtTimestampPairsAndEndings) {
    const auto a = text("a"), b = text("b"), c = text("c");
    const auto S = tokenizer().specialTokens().startOfTranscriptToken;
    const auto L = tokenizer().specialTokens().englishToken;
    const auto K = tokenizer().specialTokens().transcribeToken;
    const auto N = tokenizer().specialTokens().noTimestampsToken;
    struct Segment {
        Ids tokens;
        float start, end;
    };
    struct Case {
        const char* name;
        Ids tokens;
        std::int64_t seek;
        std::vector<Segment> segments;
    };
    // A pair of timestamps ends one segment and starts the next, and the last tokens decide about
    // the rest. A closing timestamp at 4 s completes the second segment and moves the seek to 4 *
    // 16000 = 64000. One text token after the pair is dropped, and the seek goes back to the pair
    // at 2 s so that this audio is decoded again. Two text tokens are kept as a segment from 2 to
    // 2, and the whole window counts as used.
    const Case cases[] = {
        {"single timestamp ending",
         {T(0), a, T(2), T(2), b, T(4), E()},
         64000,
         {{{T(0), a, T(2)}, 0, 2}, {{T(2), b, T(4)}, 2, 4}}},
        {"unfinished segment dropped", {T(0), a, T(2), T(2), b, E()}, 32000, {{{T(0), a, T(2)}, 0, 2}}},
        {"no timestamp ending",
         {T(0), a, T(2), T(2), b, c, E()},
         480000,
         {{{T(0), a, T(2)}, 0, 2}, {{T(2), b, c, E()}, 2, 2}}},
        {"lone zero timestamp keeps the window", {T(0), a, b, E()}, 480000, {{{T(0), a, b, E()}, 0, 30}}},
        {"no pair, last timestamp", {T(0), a, T(3), E()}, 480000, {{{T(0), a, T(3), E()}, 0, 3}}},
        {"prompt tokens in the first segment",
         {S, L, K, T(0), a, T(2), T(2), b, T(4), E()},
         64000,
         {{{S, L, K, T(0), a, T(2)}, 0, 2}, {{T(2), b, T(4)}, 2, 4}}},
        {"without timestamps", {S, L, K, N, a, b, E()}, 480000, {{{S, L, K, N, a, b, E()}, 0, 30}}},
        {"two tokens", {T(0), T(1)}, 16000, {{{T(0)}, 0, 0}}},
        // The repeated opening pair gives no advance; the window is left at its end instead.
        {"repeated zero pair", {T(0), T(0), a, E()}, 480000, {{{T(0)}, 0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = seekOf(c.tokens);
        EXPECT_EQ(got.seek, c.seek);
        ASSERT_TRUE(got.segments.has_value());
        ASSERT_EQ(got.segments->size(), c.segments.size());
        for (std::size_t i = 0; i < c.segments.size(); ++i) {
            const auto& segment = (*got.segments)[i];
            EXPECT_EQ(segment.tokens, c.segments[i].tokens);
            EXPECT_FLOAT_EQ(segment.start, c.segments[i].start);
            EXPECT_FLOAT_EQ(segment.end, c.segments[i].end);
            EXPECT_EQ(segment.id, static_cast<std::int64_t>(i));
            // Special tokens appear in the text here because the default options do not skip them.
            EXPECT_EQ(segment.text, tokenizer().decode(c.segments[i].tokens));
            ASSERT_EQ(segment.tokenLogProbs.size(), segment.tokens.size());
            for (std::size_t k = 0; k < segment.tokens.size(); ++k) {
                EXPECT_TRUE(segment.tokenLogProbs[k].contains(segment.tokens[k]));
            }
            EXPECT_FALSE(segment.words.has_value());
        }
    }
}

TEST(SegmentSeekerTest, SegmentsCarryTheWindowFiguresOffsetsAndIds) {
    const auto a = text("a"), b = text("b");
    const auto S = tokenizer().specialTokens().startOfTranscriptToken;
    const Ids tokens{S, T(0), a, T(2), T(2), b, T(4), E()};
    // Seven segments already exist, so ids go on at 7, and the seek of 960000 samples shifts all
    // times by 60 s.
    const auto got = SegmentSeeker().findSeekPointAndSegments(resultOf(tokens), {.skipSpecialTokens = true}, 7, 960000,
                                                              480000, 16000, timeToken(), 0, tokenizer());
    EXPECT_EQ(got.seek, 960000 + 64000);
    ASSERT_EQ(got.segments->size(), 2u);
    const auto& first = (*got.segments)[0];
    const auto& second = (*got.segments)[1];
    EXPECT_EQ(first.id, 7);
    EXPECT_EQ(second.id, 8);
    EXPECT_EQ(first.seek, 960000);
    EXPECT_FLOAT_EQ(first.start, 60);
    EXPECT_FLOAT_EQ(second.end, 64);
    EXPECT_EQ(first.text, "a");  // the special tokens leave the text, not the token list
    EXPECT_EQ(first.tokens, (Ids{S, T(0), a, T(2)}));
    EXPECT_EQ(first.temperature, 0.4f);
    EXPECT_EQ(first.avgLogprob, -0.2f);
    EXPECT_EQ(first.compressionRatio, 1.5f);
    EXPECT_EQ(first.noSpeechProb, 0.1f);
    // The pair stands at indexes 3 and 4. The second segment starts with the later copy, hence
    // -0.4 and not -0.3.
    EXPECT_EQ(second.tokenLogProbs.front().at(T(2)), -0.4f);
}

// One timestamp step is 0.02 s or 320 samples. In single precision the product can fall just below
// the whole number and then lose its fraction, as for 5 steps, which give 1599 instead of 1600.
// The count of 424 short results pins this arithmetic, so a change of precision or of the order of
// operations is likely to show here.
TEST(SegmentSeekerTest, SeekAdvancesInSinglePrecision) {
    const auto a = text("a"), b = text("b");
    int short_ = 0;
    for (std::int64_t steps = 1; steps <= 1500; ++steps) {
        const auto stamp = timeToken() + steps;
        // The single token after the pair is dropped, so the seek is the time of the pair and
        // nothing else.
        const auto got = seekOf({T(0), a, stamp, stamp, b, E()});
        EXPECT_LE(steps * 320 - got.seek, 1) << steps;
        if (got.seek != steps * 320) ++short_;
        if (steps == 5) {
            EXPECT_EQ(got.seek, 1599);
        }
        if (steps == 200) {
            EXPECT_EQ(got.seek, 64000);
        }
    }
    EXPECT_EQ(short_, 424);
}

TEST(SegmentSeekerTest, SilenceVerdict) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::optional<float> noSpeechThreshold, logProbThreshold;
        float noSpeechProb, avgLogProb;
        bool silent;
    };
    // A window is silent when the no-speech probability is above its threshold, unless the average
    // log-probability is above its own: -0.5 rescues the window at a threshold of -0.6 but not at
    // -0.4. Comparisons with NaN are false, so a NaN no-speech probability never means silence,
    // and a NaN average cannot rescue a window.
    const Case cases[] = {
        {0.6f, std::nullopt, 0.7f, -0.5f, true},
        {0.6f, -0.4f, 0.7f, -0.5f, true},
        {0.6f, -0.6f, 0.7f, -0.5f, false},
        {0.6f, -1.0f, 0.5f, -2.0f, false},
        {std::nullopt, -1.0f, 0.99f, -5.0f, false},
        {0.6f, std::nullopt, nan, -0.5f, false},
        {0.6f, -0.6f, 0.7f, nan, true},
    };
    for (const auto& c : cases) {
        DecodingResult result = resultOf({T(0), text("a"), T(1), E()});
        result.noSpeechProb = c.noSpeechProb;
        result.avgLogProb = c.avgLogProb;
        const DecodingOptions options{.logProbThreshold = c.logProbThreshold, .noSpeechThreshold = c.noSpeechThreshold};
        const auto got = SegmentSeeker().findSeekPointAndSegments(result, options, 0, 16000, 480000, 16000, timeToken(),
                                                                  0, tokenizer());
        EXPECT_EQ(!got.segments.has_value(), c.silent) << c.noSpeechProb << " " << c.avgLogProb;
        if (c.silent) {
            // The current seek of 16000 plus the full window of 480000.
            EXPECT_EQ(got.seek, 496000);
        }
    }
}

}  // namespace
}  // namespace sonara
