/*
 * Checks the free functions that shift segment times, format segments, compare word lists and
 * merge several transcription results into one. Small builders make words, results and timing
 * sheets whose values are picked so that a wrong rule shows up in the numbers. Input objects are
 * checked again after some calls, since shifting and merging must work on copies. Null results are
 * ordinary input to a merge and have to be skipped without affecting ids, language or times.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/Core/Results/ResultOperations.h"

namespace sonara {
namespace {

using Results = std::vector<std::shared_ptr<TranscriptionResult>>;

// The word lasts a quarter of a second, and its single token id is the byte length of the text.
WordTiming makeWord(const std::string& text, float start = 0, float probability = 0.5f) {
    return WordTiming{text, {static_cast<std::int64_t>(text.size())}, start, start + 0.25f, probability};
}

std::vector<WordTiming> words(std::initializer_list<const char*> texts, float start = 0) {
    std::vector<WordTiming> list;
    // Words start one second apart, counted from the given start.
    for (const char* text : texts) list.push_back(makeWord(text, start++));
    return list;
}

// Brackets keep the word boundaries and inner spaces visible, so "[a][b]" cannot be confused with
// "[ab]".
std::string texts(const std::vector<WordTiming>& list) {
    std::string joined;
    for (const auto& w : list) joined += "[" + w.word + "]";
    return joined;
}

// Shifting moves the segment, its words and its sample position together, and leaves id and text
// as they were.
TEST(TranscriptionUtilitiesTest, UpdateSegmentTimingsShiftsSeekTimesAndWords) {
    // clang-format off
    const TranscriptionSegment segment{.id = 4, .seek = 1000, .start = 1.0f, .end = 2.0f, .text = "t",
                                       .tokens = {1}, .temperature = 0.2f,
                                       .words = std::vector<WordTiming>{makeWord("a", 1.0f), makeWord("b", 1.5f)}};
    // clang-format on
    struct Case {
        float seekTime;
        std::int64_t seek;
        float start;
    };
    // The seek position counts 16000 samples per second: 1000 + 1.5 * 16000 = 25000. A fraction of
    // a sample is cut off, not rounded: 0.99999 * 16000 is about 15999.84, which adds 15999 and
    // gives 16999. Negative offsets move back, 1000 - 8000 = -7000, and are not held at zero.
    const Case cases[] = {{1.5f, 25000, 2.5f}, {0.99999f, 16999, 1.99999f}, {-0.5f, -7000, 0.5f}, {0.0f, 1000, 1.0f}};
    for (const auto& c : cases) {
        const auto shifted = updateSegmentTimings(segment, c.seekTime);
        EXPECT_EQ(shifted.seek, c.seek) << c.seekTime;
        EXPECT_EQ(shifted.start, 1.0f + c.seekTime) << c.seekTime;
        EXPECT_EQ(shifted.end, 2.0f + c.seekTime);
        EXPECT_EQ((*shifted.words)[0].start, 1.0f + c.seekTime);
        EXPECT_EQ((*shifted.words)[1].end, 1.75f + c.seekTime);
        EXPECT_EQ(shifted.id, 4);
        EXPECT_EQ(shifted.text, "t");
        EXPECT_EQ((*shifted.words)[1].word, "b");
    }
    EXPECT_EQ(updateSegmentTimings(segment, 0.0f), segment);
    EXPECT_EQ(segment.seek, 1000);  // the argument is left alone

    // A missing word list and an empty one are different values, and the shift must not turn one
    // into the other. The seek still moves: 1000 + 2 * 16000 = 33000.
    for (const auto& list : {std::optional<std::vector<WordTiming>>{}, std::optional(std::vector<WordTiming>{})}) {
        auto bare = segment;
        bare.words = list;
        const auto shifted = TranscriptionUtilities::updateSegmentTimings(bare, 2.0f);
        EXPECT_EQ(shifted.words, list);
        EXPECT_EQ(shifted.seek, 33000);
    }
}

TEST(TranscriptionUtilitiesTest, UpdateSegmentTimingsRefusesOffsetsWithoutASampleCount) {
    const TranscriptionSegment segment{.seek = 0};
    // None of these offsets has a sample count that fits in 64 bits; even the finite 1e30 seconds
    // would be 1.6e34 samples. Converting such a float to an integer is undefined in C++, so the
    // refusal has to come before the conversion.
    for (const float bad :
         {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 1e30f, -1e30f}) {
        EXPECT_THROW(updateSegmentTimings(segment, bad), std::invalid_argument) << bad;
    }
    // Here the offset itself converts well, to 16000 samples, but adding it to a seek 10 below the
    // maximum would overflow. The sum needs its own check.
    const TranscriptionSegment nearEnd{.seek = std::numeric_limits<std::int64_t>::max() - 10};
    EXPECT_THROW(updateSegmentTimings(nearEnd, 1.0f), std::invalid_argument);
}

TEST(TranscriptionUtilitiesTest, FormatSegmentsWithAndWithoutTimestamps) {
    const std::vector<TranscriptionSegment> segments = {TranscriptionSegment{.start = 0, .end = 2.5f, .text = " Hello"},
                                                        TranscriptionSegment{.start = 12.345678f,
                                                                             .end = 13,
                                                                             .text = "x"}};
    // Times are rounded to two decimals, 12.345678 to 12.35. The text is not trimmed, so the
    // leading space of " Hello" gives two spaces after the bracket.
    EXPECT_EQ(formatSegments(segments, true),
              (std::vector<std::string>{"[0.00 --> 2.50]  Hello", "[12.35 --> 13.00] x"}));
    EXPECT_EQ(formatSegments(segments, false), (std::vector<std::string>{" Hello", "x"}));
    EXPECT_TRUE(formatSegments({}).empty());
}

// Words are compared after case, punctuation and outer spaces are evened out, with a hyphen
// counting as a space. The normalized words must match whole, so "dog" is no prefix match for
// "dogs".
TEST(TranscriptionUtilitiesTest, CommonPrefixComparesNormalizedWords) {
    struct Case {
        std::vector<WordTiming> first;
        std::vector<WordTiming> second;
        const char* prefix;
        const char* suffix;
    };
    // The suffix is what remains of the second list after the common prefix. It is empty when that
    // list ends first: "a b c" against "A. b" leaves nothing, and the first list's "c" is not
    // reported.
    const Case cases[] = {
        {words({" Hello,", "world"}), words({"hello", "world", "again"}), "[hello][world]", "[again]"},
        {words({"well-known", "fact"}), words({"well known", "facts"}), "[well known]", "[facts]"},
        {words({"the", "dog"}), words({"the", "dogs"}), "[the]", "[dogs]"},
        {{}, words({"a", "b"}), "", "[a][b]"},
        {words({"x"}), words({"a", "b"}), "", "[a][b]"},
        {words({"a", "b", "c"}), words({"A.", "b"}), "[A.][b]", ""},
        {words({"a"}), {}, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(texts(findLongestCommonPrefix(c.first, c.second)), c.prefix) << c.prefix;
        EXPECT_EQ(texts(findLongestDifferentSuffix(c.first, c.second)), c.suffix) << c.prefix;
    }
    // The matched words are the second list's, with its times and probabilities.
    const auto prefix = findLongestCommonPrefix({makeWord("same", 0, 0.1f)}, {makeWord("same", 9, 0.9f)});
    ASSERT_EQ(prefix.size(), 1u);
    EXPECT_EQ(prefix[0].start, 9.0f);
    EXPECT_EQ(prefix[0].probability, 0.9f);
}

// Segment ids are all 100 and the seek time is 5, values a merge must not carry over, so a missed
// renumbering or a copied seek time is noticed.
std::shared_ptr<TranscriptionResult> resultWith(const std::string& text, std::size_t segmentCount,
                                                const std::string& language, TranscriptionTimings timings) {
    std::vector<TranscriptionSegment> segments;
    for (std::size_t i = 0; i < segmentCount; ++i) {
        segments.push_back(TranscriptionSegment{
            .id = 100, .seek = static_cast<std::int64_t>(i), .start = float(i), .text = text + std::to_string(i)});
    }
    return std::make_shared<TranscriptionResult>(text, segments, language, timings, 5.0f);
}

// Builds timings for a run that starts at the given time. The specialization times are non-zero on
// purpose, because the merge is expected to report them as zero.
TranscriptionTimings sheet(double start, double duration) {
    // clang-format off
    TranscriptionTimings timings{.modelLoading = duration / 10, .encoderSpecializationTime = 3,
                                 .decoderSpecializationTime = 4, .encoding = 0.5, .totalDecodingLoops = 10,
                                 .totalDecodingWindows = 2, .fullPipeline = duration};
    // clang-format on
    timings.pipelineStart = start;
    timings.firstTokenTime = start + 1;
    timings.inputAudioSeconds = 30;
    return timings;
}

// The language comes from the first result that is present, or is "en" when there is none.
TEST(TranscriptionUtilitiesTest, MergeCombinesTextSegmentsLanguageAndTimings) {
    struct Case {
        const char* name;
        Results results;
        std::optional<std::vector<WordTiming>> confirmed;
        const char* text;
        // An id is the result's position among the present ones plus the segment's position within
        // it. Two segments followed by three give 0, 1 and then 1, 2, 3, so ids can repeat and
        // cannot serve as unique keys.
        std::vector<std::int64_t> ids;
        const char* language;
        // The merged duration is the smaller of the overall span and the sum. Runs at 100 to 105
        // and 101 to 106 span 6 against a sum of 10, giving 6; runs at 200 to 205 and 100 to 105
        // span 105, so the sum of 10 is taken.
        double fullPipeline;
        double pipelineStart;
    };
    const Case cases[] = {
        // clang-format off
        {"nothing", {}, std::nullopt, "", {}, "en", 0, 0},
        {"two absent", {nullptr, nullptr}, std::nullopt, "", {}, "en", 0, 0},
        {"overlapping", {resultWith("a", 2, "ru", sheet(100, 5)), resultWith("b", 3, "de", sheet(101, 5))},
         std::nullopt, "a b", {0, 1, 1, 2, 3}, "ru", 6, 100},
        {"one after another", {resultWith("a", 1, "fr", sheet(200, 5)), resultWith("b", 1, "en", sheet(100, 5))},
         std::nullopt, "a b", {0, 1}, "fr", 10, 100},
        {"absent in the middle", {resultWith("a", 1, "it", sheet(0, 1)), nullptr, resultWith("c", 1, "en", sheet(0, 2))},
         std::nullopt, "a c", {0, 1}, "it", 2, 0},
        // clang-format on
        {"absent first", {nullptr, resultWith("b", 1, "es", sheet(3, 1))}, std::nullopt, "b", {0}, "es", 1, 3},
        // Chunks of silence and the texts' own blanks leave one space between texts, and none at the ends.
        // clang-format off
        {"blank texts", {resultWith(" one ", 1, "en", sheet(0, 1)), resultWith("", 1, "en", sheet(0, 1)),
                         resultWith(" \n", 1, "en", sheet(0, 1)), resultWith(" two", 1, "en", sheet(0, 1))},
         std::nullopt, "one two", {0, 1, 2, 3}, "en", 1, 0},
        {"confirmed words", {resultWith("a", 1, "ru", sheet(0, 1))}, words({" Hello", " world"}), " Hello world", {0},
         "ru", 1, 0},
        // clang-format on
        {"empty confirmed", {resultWith("a", 1, "ru", sheet(0, 1))}, std::vector<WordTiming>{}, "", {0}, "ru", 1, 0},
    };
    for (const auto& c : cases) {
        // Confirmed words, when given, replace the joined texts and are strung together untrimmed.
        // An empty list counts as given and yields an empty text, unlike nullopt.
        const auto merged = mergeTranscriptionResults(c.results, c.confirmed);
        EXPECT_EQ(merged->text(), c.text) << c.name;
        std::vector<std::int64_t> ids;
        for (const auto& segment : merged->segments()) ids.push_back(segment.id);
        EXPECT_EQ(ids, c.ids) << c.name;
        EXPECT_EQ(merged->language(), c.language) << c.name;
        EXPECT_EQ(merged->timings().fullPipeline, c.fullPipeline) << c.name;
        EXPECT_EQ(merged->timings().pipelineStart, c.pipelineStart) << c.name;
        EXPECT_EQ(merged->timings().encoderSpecializationTime, 0.0) << c.name;
        EXPECT_EQ(merged->timings().decoderSpecializationTime, 0.0) << c.name;
        EXPECT_FALSE(merged->seekTime().has_value()) << c.name;
    }
}

TEST(TranscriptionUtilitiesTest, MergedTimingsTakeSumsAndExtremesFieldByField) {
    // The durations differ, 5 and 8, so a maximum can be told from a sum: model loading takes the
    // larger of 0.5 and 0.8, while encoding adds 0.5 and 0.5. The null between them must count for
    // nothing.
    const auto merged = mergeTranscriptionResults(
                            {resultWith("a", 2, "ru", sheet(100, 5)), nullptr, resultWith("b", 3, "de", sheet(101, 8))})
                            ->timings();
    EXPECT_EQ(merged.pipelineStart, 100);
    // The earliest first token wins, 101 over 102.
    EXPECT_EQ(merged.firstTokenTime, 101);
    EXPECT_EQ(merged.inputAudioSeconds, 60);
    EXPECT_EQ(merged.modelLoading, 0.8);
    EXPECT_EQ(merged.encoding, 1.0);
    EXPECT_EQ(merged.totalDecodingLoops, 20);
    EXPECT_EQ(merged.totalDecodingWindows, 4);
    EXPECT_EQ(merged.fullPipeline, 9);  // span 109 - 100 beats the sum 13

    // With no result present each field must read zero, so the starting value of a minimum or
    // maximum search may not leak into the output.
    const auto none = mergeTranscriptionResults({nullptr})->timings();
    for (const auto& field : TranscriptionTimings::fields()) EXPECT_EQ(none.*field.member, 0.0) << field.key;

    // Segments keep their own time line; only ids change, and the inputs stay untouched.
    const auto first = resultWith("a", 2, "ru", sheet(0, 1));
    // Index 2 is the first segment of the second result, after the two of the first. Its start of
    // 0 shows that no offset was added for the earlier result.
    const auto merged2 = mergeTranscriptionResults({first, resultWith("b", 1, "ru", sheet(0, 1))});
    EXPECT_EQ(merged2->segments()[2].start, 0.0f);
    EXPECT_EQ(merged2->segments()[2].text, "b0");
    EXPECT_EQ(first->segments()[0].id, 100);
    EXPECT_EQ(first->seekTime(), 5.0f);
}

}  // namespace
}  // namespace sonara
