/*
 * Checks the steps that turn alignment weights into word times, first one by one and then
 * together. Time warping finds a path through a matrix of tokens and frames, words get times from
 * it, punctuation is joined to its neighbours, overlong words are shortened, and the words are
 * handed out to the segments, whose edges then follow them. The single steps use small hand-made
 * inputs with results that can be worked out on paper. The combined tests use weights with one
 * clear band per token, so that order and limits can be checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/Core/Models/EngineDefaults.h"
#include "engine/Core/Text/SegmentSeeker.h"
#include "engine/Utilities/WhisperError.h"
#include "platform/ml/Half.h"
#include "support/Logging.h"
#include "tests/engine/Core/Text/SeekerTestTokens.h"

namespace sonara {
namespace {

using platform::ml::DataType;
using platform::ml::Half;
using platform::ml::MultiArray;
using namespace seekertest;

WordTiming word(std::string text, float start, float end, Ids tokens = {1}, float probability = 0.5f) {
    return WordTiming{std::move(text), std::move(tokens), start, end, probability};
}

std::vector<std::string> texts(const std::vector<WordTiming>& words) {
    std::vector<std::string> out;
    for (const auto& w : words) out.push_back(w.word);
    return out;
}

TEST(SegmentSeekerWordTimingTest, StepChoiceBreaksTiesToTheLeft) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double diagonal, up, left, value;
        double cost;
        std::int64_t trace;
    };
    // The cost is the chosen neighbour minus the value, and the trace is 0 for diagonal, 1 for up
    // and 2 for left. Diagonal or up is taken only when strictly smaller than both others. In the
    // fourth case diagonal and up tie at 1, so left is taken although it is dearer: 3 - 0.5 = 2.5.
    const Case cases[] = {
        {1, 2, 3, 0.5, 0.5, 0},     {2, 1, 3, 0.5, 0.5, 1},
        {3, 2, 1, 0.5, 0.5, 2},     {1, 1, 3, 0.5, 2.5, 2},  // diagonal equals up, both below left: left wins
        {1, 3, 1, 0, 1, 2},         {2, 1, 1, 0, 1, 2},
        {inf, inf, inf, 0, inf, 2}, {0, inf, inf, 0.25, -0.25, 0},
        {inf, 0, inf, 0, 0, 1},
    };
    const SegmentSeeker seeker;
    for (const auto& c : cases) {
        const auto got = seeker.minCostAndTrace(c.diagonal, c.up, c.left, c.value);
        EXPECT_EQ(got.cost, c.cost);
        EXPECT_EQ(got.trace, c.trace);
    }
}

// The values are listed row by row, one row per token and one column per frame.
MultiArray matrix(std::int64_t rows, std::int64_t columns, const std::vector<float>& values) {
    MultiArray m({rows, columns}, DataType::float16);
    auto data = m.mutableData<Half>();
    for (std::size_t i = 0; i < values.size(); ++i) data[i] = Half(values[i]);
    return m;
}

// Weights that peak where token r is spoken: frames [bounds[r], bounds[r + 1]).
MultiArray bandWeights(const std::vector<std::int64_t>& bounds, std::int64_t frames, std::int64_t extraRowsBefore = 0) {
    // There is one more bound than there are tokens, since each bound ends one band and starts the
    // next.
    const auto rows = static_cast<std::int64_t>(bounds.size()) - 1;
    MultiArray m({rows + extraRowsBefore, frames}, DataType::float16);
    auto data = m.mutableData<Half>();
    for (std::int64_t r = 0; r < extraRowsBefore; ++r) {
        // These rows stand for prompt tokens and have a peak at every seventh frame. They would
        // bend the path if the caller did not skip them by passing the right first row.
        for (std::int64_t f = 0; f < frames; ++f) data[std::size_t(r * frames + f)] = Half(f % 7 == 0 ? 1.0f : 0.0f);
    }
    for (std::int64_t r = 0; r < rows; ++r) {
        // Writes the band alone. The other cells of the row keep the value a new array starts
        // with.
        for (std::int64_t f = bounds[r]; f < bounds[r + 1]; ++f) {
            data[std::size_t((r + extraRowsBefore) * frames + f)] = Half(1.0f);
        }
    }
    return m;
}

TEST(SegmentSeekerWordTimingTest, WarpingFollowsTheWeightsAndEndsInTheLastFrame) {
    const SegmentSeeker seeker;
    struct Case {
        MultiArray weights;
        Ids text, time;
    };
    // In the second case the cell for token 1 and frame 1 sees three neighbours that all cost -1,
    // so it steps left to frame 0, and from there up to token 0. That gives token 1 the frames 0,
    // 1 and 2. An all-zero matrix ties in the same way and yields the same path.
    const Case cases[] = {
        {matrix(1, 1, {0.5f}), {0}, {0}},
        // Equal diagonal, up and left candidates step left, so the path reaches a row before its frame.
        {matrix(2, 3, {1, 0, 0, 0, 1, 1}), {0, 1, 1, 1}, {0, 0, 1, 2}},
        {matrix(3, 2, {1, 0, 0, 1, 0, 1}), {0, 1, 1, 2}, {0, 0, 1, 1}},
        {matrix(2, 4, {1, 1, 1, 0, 0, 0, 0, 1}), {0, 0, 0, 1, 1}, {0, 1, 2, 2, 3}},
        {matrix(2, 3, {0, 0, 0, 0, 0, 0}), {0, 1, 1, 1}, {0, 0, 1, 2}},
    };
    for (const auto& c : cases) {
        const auto path = seeker.dynamicTimeWarping(c.weights);
        EXPECT_EQ(path.textIndices, c.text);
        EXPECT_EQ(path.timeIndices, c.time);
    }
    const auto band = seeker.dynamicTimeWarping(bandWeights({0, 300, 800, 1500}, 1500));
    // The path is walked back from the last cell, so it ends in the last frame and the last token
    // whatever the weights are.
    EXPECT_EQ(band.timeIndices.back(), 1499);
    EXPECT_EQ(band.textIndices.back(), 2);

    EXPECT_THROW(seeker.dynamicTimeWarping(MultiArray({1, 2, 3}, DataType::float16)), WhisperError);
    try {
        seeker.dynamicTimeWarping(MultiArray({4}, DataType::float32));
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.kind(), WhisperError::Kind::segmentingFailed);
        EXPECT_STREQ(error.what(), "Invalid alignment matrix shape");
    }
    // A matrix without rows has the right number of dimensions and gives an empty path, not an
    // error.
    EXPECT_TRUE(seeker.dynamicTimeWarping(MultiArray({0, 5}, DataType::float16)).textIndices.empty());
}

TEST(SegmentSeekerWordTimingTest, BacktraceWalksTheTraceFromTheLastCell) {
    // 2 tokens x 2 frames: diagonal into (2, 2), then up, then to the corner.
    const std::vector<std::vector<std::int64_t>> trace{{-1, 2, 2}, {1, 0, 2}, {1, 1, 0}};
    // The trace has an extra border row and column, so a cell records its indexes minus one. Cell
    // (2, 2) holds 0, records (1, 1) and steps diagonally to cell (1, 1), which also holds 0,
    // records (0, 0) and reaches the corner. The path is collected backwards and returned in
    // forward order.
    const auto path = SegmentSeeker().backtrace(trace);
    EXPECT_EQ(path.textIndices, (Ids{0, 1}));
    EXPECT_EQ(path.timeIndices, (Ids{0, 1}));
    // Two steps left lead into the border column, and the walk goes on up to the corner. The cell
    // (1, 0) is recorded as well, which gives the frame index -1.
    const std::vector<std::vector<std::int64_t>> left{{-1, 2, 2}, {1, 2, 2}};
    const auto leftPath = SegmentSeeker().backtrace(left);
    EXPECT_EQ(leftPath.textIndices, (Ids{0, 0, 0}));
    EXPECT_EQ(leftPath.timeIndices, (Ids{-1, 0, 1}));
}

TEST(SegmentSeekerWordTimingTest, DurationConstraints) {
    struct Case {
        std::vector<float> durations;
        float median, max;
    };
    // Durations of zero or less are left out, so {0, 0.3} has the median 0.3. With an even count
    // the upper of the two middle values is taken, here 0.6. The median is capped at 0.7, and the
    // maximum is twice the median, so {1, 2, 3} gives 0.7 and 1.4. With nothing left both are 0.
    const Case cases[] = {
        {{0.2f, 0.4f, 0.6f, 0.8f}, 0.6f, 1.2f},
        {{0.8f, 0.2f, 0.4f}, 0.4f, 0.8f},
        {{1.0f, 2.0f, 3.0f}, 0.7f, 1.4f},
        {{0.0f, -0.5f}, 0.0f, 0.0f},
        {{}, 0.0f, 0.0f},
        {{0.0f, 0.3f}, 0.3f, 0.6f},
    };
    for (const auto& c : cases) {
        std::vector<WordTiming> words;
        for (float d : c.durations) words.push_back(word("w", 1.0f, 1.0f + d));
        const auto got = SegmentSeeker().calculateWordDurationConstraints(words);
        // The tolerance is needed because 1 + d - 1 is not exactly d in single precision.
        EXPECT_NEAR(got.median, c.median, 1e-6);
        EXPECT_NEAR(got.max, c.max, 1e-6);
    }
}

TEST(SegmentSeekerWordTimingTest, LongWordsAreCutAtSentenceEnds) {
    // With a limit of 1.2 s a long sentence mark keeps its start, so 6 to 9 becomes 6 to 7.2. A
    // long word after such a mark keeps its end, so 9 to 12 becomes 10.8 to 12. The first word is
    // left alone despite its 5 s, and " plain" keeps its 3 s because no mark stands before it.
    const std::vector<WordTiming> words{word(".", 0, 5),       word(" long", 5, 6),  word(".", 6, 9),
                                        word(" after", 9, 12), word("?", 12, 12.5f), word(" asked", 12.5f, 20),
                                        word(" plain", 20, 23)};
    const auto got = SegmentSeeker().truncateLongWordsAtSentenceBoundaries(words, 1.2f);
    const std::vector<std::pair<float, float>> expected{{0, 5},      {5, 6},      {6, 7.2f}, {10.8f, 12},
                                                        {12, 12.5f}, {18.8f, 20}, {20, 23}};
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_FLOAT_EQ(got[i].start, expected[i].first) << i;
        EXPECT_FLOAT_EQ(got[i].end, expected[i].second) << i;
    }
}

TEST(SegmentSeekerWordTimingTest, PunctuationJoinsItsNeighbours) {
    const auto prepend = Constants::defaultPrependPunctuations;
    const auto append = Constants::defaultAppendPunctuations;
    struct Expected {
        std::string text;
        Ids tokens;
        float start;
    };
    struct Case {
        const char* name;
        std::vector<WordTiming> words;
        std::vector<Expected> expected;
    };
    // An opening mark joins the next word only if it begins with a space; otherwise it is dropped
    // together with its token. A closing mark joins the word before it unless that word ends in a
    // space, in which case the mark and its token leave the result. An empty word adds no text,
    // but its token goes to the word before, which is why " one" ends up with tokens 2 and 3.
    const Case cases[] = {
        {"opening mark, word, comma",
         {word(" (", 0, 1, {1}, 0.1f), word(" word", 1, 2, {2}, 0.2f), word(",", 2, 3, {3}, 0.3f)},
         {{" ( word,", {1, 2, 3}, 1}}},
        {"word, full stop, quotation mark",
         {word("Hi", 0, 1, {1}), word(".", 1, 2, {2}), word("\"", 2, 3, {3})},
         {{"Hi.\"", {1, 2, 3}, 0}}},
        {"lone marks and empty words are dropped",
         {word("(", 0, 1, {1}), word(" one", 1, 2, {2}), word("", 2, 3, {3}), word(" two ", 3, 4, {4}),
          word(".", 4, 5, {5})},
         {{" one", {2, 3}, 1}, {" two ", {4}, 3}}},
        {"a held-back first mark without a space is lost",
         {word("\u201C", 0, 1, {1}), word("Quote", 1, 2, {2})},
         {{"Quote", {2}, 1}}},
        {"a mark after a later opening mark",
         {word(" a", 0, 1, {1}), word(" \u00BF", 1, 2, {2}), word("Qu", 2, 3, {3})},
         {{" a", {1}, 0}, {" \u00BFQu", {2, 3}, 2}}},
        {"a spaced comma stays its own word", {word(" so ", 0, 1, {1}), word(",", 1, 2, {2})}, {{" so ", {1}, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = SegmentSeeker().mergePunctuations(c.words, prepend, append);
        ASSERT_EQ(got.size(), c.expected.size()) << ::testing::PrintToString(texts(got));
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].word, c.expected[i].text);
            EXPECT_EQ(got[i].tokens, c.expected[i].tokens);
            EXPECT_EQ(got[i].start, c.expected[i].start);
        }
    }
    // The joined word keeps the times and the probability of the word itself. The marks add text
    // and tokens, but neither the start at 0 nor the end at 3.
    const auto merged = SegmentSeeker().mergePunctuations({word(" (", 0, 1, {1}, 0.1f), word(" word", 1, 2, {2}, 0.2f),
                                                           word(",", 2, 3, {3}, 0.3f)},
                                                          prepend, append);
    EXPECT_EQ(merged[0].end, 2);
    EXPECT_EQ(merged[0].probability, 0.2f);
    EXPECT_TRUE(SegmentSeeker().mergePunctuations({}, prepend, append).empty());
}

TranscriptionSegment segment(Ids tokens, float start, float end) {
    TranscriptionSegment s;
    s.start = start;
    s.end = end;
    s.tokens = std::move(tokens);
    // One entry per token, because word timing fails when a segment has fewer log-probabilities
    // than tokens.
    for (auto t : s.tokens) s.tokenLogProbs.push_back({{t, -0.1f}});
    return s;
}

TEST(SegmentSeekerWordTimingTest, SegmentEdgesFollowTheirWords) {
    const SegmentSeeker seeker;
    const auto hello = textIds(" hello");
    const auto world = textIds(" world");
    struct Case {
        const char* name;
        float segmentStart, segmentEnd;
        std::vector<WordTiming> words;
        float start, end;  // segment
        std::vector<std::pair<float, float>> wordTimes;
    };
    // Normally the segment takes the start of its first word and the end of its last. When the
    // first word begins far too early, the segment start stays at 2 and the word starts a median
    // before its own end, at 2.2 - 0.4 = 1.8. When the last word ends far too late, the segment
    // end stays at 2 and the word is cut there.
    const Case cases[] = {
        // clang-format off
        {"segment moves onto its words", 1, 3, {word(" hello", 1.2f, 1.6f, hello), word(" world", 1.6f, 2.5f, world)},
         1.2f, 2.5f, {{1.2f, 1.6f}, {1.6f, 2.5f}}},
        {"early first word keeps the segment start", 2, 3,
         {word(" hello", 1.0f, 2.2f, hello), word(" world", 2.2f, 2.6f, world)}, 2, 2.6f, {{1.8f, 2.2f}, {2.2f, 2.6f}}},
        {"late last word keeps the segment end", 1, 2,
         {word(" hello", 1.0f, 1.4f, hello), word(" world", 1.4f, 2.8f, world)}, 1, 2, {{1.0f, 1.4f}, {1.4f, 2.0f}}},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The timestamps around the text belong to no word and must not disturb the matching of
        // words to the segment.
        Ids tokens{T(0)};
        for (const auto& w : c.words) tokens.insert(tokens.end(), w.tokens.begin(), w.tokens.end());
        tokens.push_back(T(2));
        // median 0.4, max 0.8; last speech at the segment start, so no first word is suspicious.
        const auto got = seeker.updateSegmentsWithWordTimings({segment(tokens, c.segmentStart, c.segmentEnd)}, c.words,
                                                              0, c.segmentStart, 0.4f, 0.8f, tokenizer());
        ASSERT_EQ(got.size(), 1u);
        EXPECT_FLOAT_EQ(got[0].start, c.start);
        EXPECT_FLOAT_EQ(got[0].end, c.end);
        ASSERT_EQ(got[0].words->size(), c.wordTimes.size());
        for (std::size_t i = 0; i < c.wordTimes.size(); ++i) {
            EXPECT_FLOAT_EQ((*got[0].words)[i].start, c.wordTimes[i].first) << i;
            EXPECT_FLOAT_EQ((*got[0].words)[i].end, c.wordTimes[i].second) << i;
        }
    }
}

TEST(SegmentSeekerWordTimingTest, WordsGoToSegmentsByTheirTextTokens) {
    const auto hello = textIds(" hello");
    const auto world = textIds(" world");
    const auto again = textIds(" again");
    const std::vector<TranscriptionSegment> segments{segment({T(0)}, 0, 0.5f),
                                                     segment({T(0.5f), hello[0], world[0], T(2)}, 0.5f, 2),
                                                     segment({T(2), again[0], T(3)}, 2, 3)};
    // The first word consists of a timestamp token. It must be passed over, or the words after it
    // would be matched against the wrong tokens.
    const std::vector<WordTiming> words{word("<|0.50|>", 0.5f, 0.5f, {T(0.5f)}), word(" hello", 0.5f, 1.0f, hello),
                                        word(" world", 1.0f, 2.0f, world), word(" again", 2.0f, 3.0f, again)};
    const auto got = SegmentSeeker().updateSegmentsWithWordTimings(segments, words, 32000, 2.0f, 0.5f, 1.0f,
                                                                   tokenizer());
    ASSERT_EQ(got.size(), 3u);
    ASSERT_TRUE(got[0].words.has_value());
    EXPECT_TRUE(got[0].words->empty());  // no text tokens: an empty list, not an absent one
    // A segment without words is not moved by the seek, since its edges are set from words.
    EXPECT_EQ(got[0].start, 0);
    EXPECT_EQ(texts(*got[1].words), (std::vector<std::string>{" hello", " world"}));
    EXPECT_EQ(texts(*got[2].words), (std::vector<std::string>{" again"}));
    EXPECT_FLOAT_EQ((*got[1].words)[0].start, 2.5f);  // seek of 2 s added, rounded to 2 places
    EXPECT_FLOAT_EQ(got[2].end, 5.0f);
}

std::vector<TranscriptionSegment> seekSegments(const std::string& first, const std::string& second) {
    Ids tokens{tokenizer().specialTokens().startOfTranscriptToken, tokenizer().specialTokens().englishToken,
               tokenizer().specialTokens().transcribeToken, T(0)};
    for (auto t : textIds(first)) tokens.push_back(t);
    // The doubled timestamp separates the two sentences, and the single one at 6 s completes the
    // second segment. The end token after it belongs to no segment.
    tokens.push_back(T(3));
    tokens.push_back(T(3));
    for (auto t : textIds(second)) tokens.push_back(t);
    tokens.push_back(T(6));
    tokens.push_back(tokenizer().specialTokens().endToken);
    DecodingResult result;
    result.tokens = tokens;
    for (auto t : tokens) result.tokenLogProbs.push_back({{t, -0.05f}});
    return *SegmentSeeker()
                .findSeekPointAndSegments(result, {}, 0, 0, 480000, 16000, timeToken(), 0, tokenizer())
                .segments;
}

// Bounds that spread `count` tokens evenly over the frames.
std::vector<std::int64_t> evenBounds(std::size_t count, std::int64_t frames) {
    std::vector<std::int64_t> bounds;
    // Multiplying before dividing makes the last bound exactly the frame count: 3 tokens over 100
    // frames give 0, 33, 66 and 100. The count must not be 0.
    for (std::size_t r = 0; r <= count; ++r)
        bounds.push_back(static_cast<std::int64_t>(r) * frames / std::int64_t(count));
    return bounds;
}

TEST(SegmentSeekerWordTimingTest, WindowWordsAreOrderedInsideTheirSegmentsAndSpellTheirText) {
    const auto segments = seekSegments(" The quick brown fox, jumps.", " Over the (lazy) dog!");
    std::size_t tokenCount = 0;
    // Counted from the segments and not from the decoded list, because the weights need one row
    // for each token that is in a segment.
    for (const auto& s : segments) tokenCount += s.tokens.size();
    const SegmentSeeker seeker;
    // The same bands are read once from row 0 and once from row 5 behind the prompt rows, and the
    // checks must hold for both.
    for (std::int64_t promptRows : {0, 5}) {
        SCOPED_TRACE(promptRows);
        const auto weights = bandWeights(evenBounds(tokenCount, 300), 300, promptRows);
        const auto got = seeker.addWordTimestamps(segments, weights, tokenizer(), 16000, 480000,
                                                  Constants::defaultPrependPunctuations,
                                                  Constants::defaultAppendPunctuations, 1.0f, {}, {}, promptRows);
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(got->size(), segments.size());
        // Carried over from segment to segment, so words must not overlap at the boundary either.
        float previousEnd = 0;
        for (std::size_t i = 0; i < got->size(); ++i) {
            const auto& s = (*got)[i];
            ASSERT_TRUE(s.words.has_value());
            ASSERT_FALSE(s.words->empty());
            Ids wordTokens;
            for (const auto& w : *s.words) {
                EXPECT_LE(previousEnd, w.start + 1e-6f) << w.word;
                EXPECT_LE(w.start, w.end) << w.word;
                EXPECT_GE(w.start, s.start - 1e-6f) << w.word;
                EXPECT_LE(w.end, s.end + 1e-6f) << w.word;
                // Each token has a log-probability of -0.05, and e^-0.05 is about 0.95.
                EXPECT_GT(w.probability, 0.9f);
                previousEnd = w.end;
                wordTokens.insert(wordTokens.end(), w.tokens.begin(), w.tokens.end());
            }
            const Ids expected = [&] {
                Ids t;
                for (auto id : s.tokens) {
                    if (id < tokenizer().specialTokens().specialTokenBegin) t.push_back(id);
                }
                return t;
            }();
            EXPECT_EQ(wordTokens, expected);
            EXPECT_EQ(tokenizer().decode(wordTokens), tokenizer().decode(expected));
        }
        // The brackets arrive as separate marks around the word and must end up in one word with
        // it, as must the exclamation mark.
        EXPECT_EQ(texts(*(*got)[1].words), (std::vector<std::string>{" Over", " the", " (lazy)", " dog!"}));
    }
}

TEST(SegmentSeekerWordTimingTest, InputsThatDoNotFitFailOrGiveNoWords) {
    const SegmentSeeker seeker;
    const auto segments = seekSegments(" one two", " three four");
    std::size_t tokenCount = 0;
    for (const auto& s : segments) tokenCount += s.tokens.size();
    auto run = [&](const std::vector<TranscriptionSegment>& input, const MultiArray& weights, std::int64_t firstRow) {
        return seeker.addWordTimestamps(input, weights, tokenizer(), 0, 480000, Constants::defaultPrependPunctuations,
                                        Constants::defaultAppendPunctuations, 0.0f, {}, {}, firstRow);
    };
    // Exactly one row for each token, so a first row of 1 already leaves one row too few.
    const auto weights = bandWeights(evenBounds(tokenCount, 100), 100);
    struct Failure {
        const char* name;
        std::vector<TranscriptionSegment> segments;
        std::int64_t firstRow;
    };
    // A changed copy, so the other cases still use complete segments. It lacks the last entry and
    // has an empty first one.
    auto shortLogProbs = segments;
    shortLogProbs[1].tokenLogProbs.pop_back();
    shortLogProbs[1].tokenLogProbs[0].clear();
    const Failure failures[] = {
        {"more tokens than rows", segments, 1},
        {"negative row", segments, -1},
        {"short log-probabilities", shortLogProbs, 0},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        try {
            run(f.segments, weights, f.firstRow);
            ADD_FAILURE() << "no error";
        } catch (const WhisperError& error) {
            EXPECT_EQ(error.kind(), WhisperError::Kind::segmentingFailed);
        }
    }
    // No tokens, or no frames: every segment keeps its times and gets an empty word list.
    const std::vector<TranscriptionSegment> empty{segment({}, 1, 2)};
    for (const auto& [input, w] :
         {std::pair{empty, weights}, std::pair{segments, MultiArray({30, 0}, DataType::float16)}}) {
        // The array has rows but no frames in the second case, so there is nothing to align, and
        // this must not count as an error.
        const auto got = run(input, w, 0);
        ASSERT_EQ(got->size(), input.size());
        for (std::size_t i = 0; i < input.size(); ++i) {
            EXPECT_EQ((*got)[i].start, input[i].start);
            EXPECT_EQ((*got)[i].end, input[i].end);
            ASSERT_TRUE((*got)[i].words.has_value());
            EXPECT_TRUE((*got)[i].words->empty());
        }
    }
}

TEST(SegmentSeekerWordTimingTest, SuspiciousFirstWordsAndShortWords) {
    const auto a = textIds(" a");
    const auto b = textIds(" b");
    struct Case {
        const char* name;
        float lastSpeech;
        std::vector<WordTiming> words;
        std::vector<std::pair<float, float>> wordTimes;
    };
    // median 0.4, max 0.8: gaps over 1.6 s after the last speech make a long first word suspicious.
    const Case cases[] = {
        // clang-format off
        {"one long word after silence starts max before its end", 0, {word(" a", 3.0f, 5.0f, a)}, {{4.2f, 5.0f}}},
        {"long first and second words share a boundary", 0,
         {word(" a", 3.0f, 5.0f, a), word(" b", 5.0f, 7.0f, b)}, {{5.4f, 6.2f}, {6.2f, 7.0f}}},
        {"a wide first pair alone is suspicious", 0,
         {word(" a", 3.0f, 3.5f, a), word(" b", 3.5f, 5.0f, b)}, {{3.4f, 4.2f}, {4.2f, 5.0f}}},
        // clang-format on
        {"speech just before: nothing moves", 3.5f, {word(" a", 3.0f, 5.0f, a)}, {{3.0f, 5.0f}}},
        {"a short word starts back toward the previous end",
         0,
         {word(" a", 1.0f, 1.4f, a), word(" b", 2.0f, 2.05f, b)},
         {{1.0f, 1.4f}, {1.8f, 2.05f}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ids tokens;
        for (const auto& w : c.words) tokens.insert(tokens.end(), w.tokens.begin(), w.tokens.end());
        // A segment wide enough that its edges move onto the words.
        const auto got = SegmentSeeker().updateSegmentsWithWordTimings({segment(tokens, c.words.front().start, 10)},
                                                                       c.words, 0, c.lastSpeech, 0.4f, 0.8f,
                                                                       tokenizer());
        ASSERT_EQ(got[0].words->size(), c.wordTimes.size());
        for (std::size_t i = 0; i < c.wordTimes.size(); ++i) {
            EXPECT_NEAR((*got[0].words)[i].start, c.wordTimes[i].first, 1e-5) << i;
            EXPECT_NEAR((*got[0].words)[i].end, c.wordTimes[i].second, 1e-5) << i;
        }
        // The edges are compared with the corrected word times, so the segment has to be adjusted
        // after the words.
        EXPECT_FLOAT_EQ(got[0].start, (*got[0].words).front().start);
        EXPECT_FLOAT_EQ(got[0].end, (*got[0].words).back().end);
    }
}

TEST(SegmentSeekerWordTimingTest, LogsTheShapeOfTheCopiedRows) {
    Ids tokens{T(0)};
    for (auto t : textIds(" one two three four five six seven eight nine ten")) tokens.push_back(t);
    tokens.push_back(T(1));
    // Stops before the shared logging is touched, so a tokenizer that splits the words differently
    // cannot leave it changed.
    ASSERT_EQ(tokens.size(), 12u);
    std::vector<std::string> lines;
    auto& logging = ferrox::Logging::shared();
    // The logging object is shared by the whole process, so the level is kept here and put back
    // after the call.
    const auto level = logging.logLevel();
    logging.setLogLevel(ferrox::Logging::LogLevel::debug);
    logging.setLoggingCallback([&](const std::string& line) { lines.push_back(line); });
    // The matrix has 224 rows, but the segment has 12 tokens, so the logged shape must be that of
    // the 12 rows copied for the alignment.
    SegmentSeeker().addWordTimestamps({segment(tokens, 0, 1)}, MultiArray({224, 1500}, DataType::float16), tokenizer(),
                                      0, 480000, Constants::defaultPrependPunctuations,
                                      Constants::defaultAppendPunctuations, 0, {}, {}, 0);
    // The callback holds a reference to the local list and must be removed before that list goes
    // out of scope.
    logging.setLoggingCallback({});
    logging.setLogLevel(level);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Alignment weights shape: [12, 1500]"), lines.end());
}

}  // namespace
}  // namespace sonara
