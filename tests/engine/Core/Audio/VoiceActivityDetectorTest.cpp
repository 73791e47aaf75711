/*
 * Checks how per-frame decisions become sample ranges, seek clips, timestamps and the longest
 * silence. A scripted detector returns fixed decisions, so the signals can be all zeros: only
 * their length matters. A frame of 1600 samples lasts 0.1 s at 16000 samples a second, which ties
 * the ranges to the timestamps.
 */
#include "engine/Core/Audio/VoiceActivityDetector.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "tests/engine/Core/Audio/ScriptedDetector.h"

namespace sonara {
namespace {

using testing::ScriptedDetector;

TEST(VoiceActivityDetectorTest, ActiveChunksJoinRunsOfActiveFrames) {
    struct Case {
        std::string name;
        std::vector<bool> pattern;
        std::size_t sampleCount;
        // How many decisions the detector returns beyond the frames of the signal: 2500 samples
        // make two frames, so a script of five has three extra.
        std::size_t extraFrames;
        std::vector<IndexRange> expected;
    };
    // Ranges exclude their end and are cut to the signal: frame 1 would span 1600 to 3200, but
    // with 2500 samples it stops at 2500.
    const std::vector<Case> cases = {
        {"two runs", {false, true, true, false, true}, 8000, 0, {{1600, 4800}, {6400, 8000}}},
        {"a short last frame ends at the signal", {false, true}, 2500, 0, {{1600, 2500}}},
        {"all active", {true, true, true}, 4800, 0, {{0, 4800}}},
        {"alternating", {true, false, true}, 4000, 0, {{0, 1600}, {3200, 4000}}},
        {"all inactive", {false, false}, 3200, 0, {}},
        {"empty signal", {}, 0, 0, {}},
        {"decisions past the signal are ignored", {false, true, true, true, true}, 2500, 3, {{1600, 2500}}},
        {"an empty signal ignores every decision", {true, true}, 0, 2, {}},
    };
    for (const auto& c : cases) {
        const auto detector = ScriptedDetector::pattern(c.pattern, 1600, c.extraFrames);
        const std::vector<float> signal(c.sampleCount, 0.0f);
        EXPECT_EQ(detector.calculateActiveChunks(signal), c.expected) << c.name;
    }
}

TEST(VoiceActivityDetectorTest, DerivedRangeFormsFollowTheActiveChunks) {
    const auto detector = ScriptedDetector::pattern({false, true, true, false, true});
    const std::vector<float> signal(8000, 0.0f);
    EXPECT_EQ(detector.calculateNonSilentSeekClips(signal), (std::vector<SeekClip>{{1600, 4800}, {6400, 8000}}));
    // 1600 / 16000 gives 0.1 and 4800 / 16000 gives 0.3. The flat form below lists the same starts
    // and ends in turn.
    EXPECT_EQ(detector.calculateSeekTimestamps(signal), (std::vector<SeekTimestamp>{{0.1f, 0.3f}, {0.4f, 0.5f}}));
    EXPECT_EQ(detector.voiceActivityClipTimestamps(signal), (std::vector<float>{0.1f, 0.3f, 0.4f, 0.5f}));
}

TEST(VoiceActivityDetectorTest, FindLongestSilence) {
    struct Case {
        std::vector<bool> decisions;
        std::optional<IndexRange> expected;
    };
    // Ranges count frames, not samples. In the first row two silences of two frames tie and the
    // earlier one wins. A silence that reaches the last frame counts too, and without an inactive
    // frame there is no range.
    const std::vector<Case> cases = {
        {{true, false, false, true, false, false}, IndexRange{1, 3}},
        {{false, false, false, false}, IndexRange{0, 4}},
        {{true, true, true}, std::nullopt},
        {{}, std::nullopt},
        {{true, false, true, false, false, false, true}, IndexRange{3, 6}},
        {{false, true, false, false}, IndexRange{2, 4}},
        {{true, false}, IndexRange{1, 2}},
    };
    const auto detector = ScriptedDetector::pattern({});
    for (const auto& c : cases) {
        EXPECT_EQ(detector.findLongestSilence(c.decisions), c.expected) << ::testing::PrintToString(c.decisions);
    }
}

TEST(VoiceActivityDetectorTest, FrameIndexConversions) {
    struct Case {
        std::int64_t frameLength;
        std::int64_t index;
        std::int64_t sampleIndex;
        float seconds;
    };
    const std::vector<Case> cases = {
        {1600, 10, 16000, 1.0f},
        {1600, 0, 0, 0.0f},
        {800, 3, 2400, 0.15f},
        {1600, -2, -3200, -0.2f},
    };
    for (const auto& c : cases) {
        const auto detector = ScriptedDetector::pattern({}, c.frameLength);
        EXPECT_EQ(detector.voiceActivityIndexToAudioSampleIndex(c.index), c.sampleIndex);
        EXPECT_FLOAT_EQ(detector.voiceActivityIndexToSeconds(c.index), c.seconds);
    }
    const auto detector = ScriptedDetector::pattern({});
    // max / 100 times 1600 is about sixteen times what the type can hold, so the product must be
    // refused instead of wrapping.
    EXPECT_THROW(detector.voiceActivityIndexToAudioSampleIndex(std::numeric_limits<std::int64_t>::max() / 100),
                 std::overflow_error);
}

TEST(VoiceActivityDetectorTest, FramesMustAdvance) {
    // The length is checked when the detector is made, since a frame of zero or fewer samples
    // would never move through the signal.
    for (const std::int64_t length : {0, -1, -1600}) {
        EXPECT_THROW(ScriptedDetector::pattern({}, length), std::invalid_argument) << length;
    }
}

}  // namespace
}  // namespace sonara
