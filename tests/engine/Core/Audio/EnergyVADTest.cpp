/*
 * Tests the voice detector that cuts a signal into frames and compares the energy of each with a
 * threshold. Construction comes first, from seconds or from sample counts, including the values it
 * must reject with `std::invalid_argument`. Then signals built by `frames` are run through
 * `voiceActivity`, which yields a decision per frame, and `calculateActiveChunks`, which merges
 * neighbouring active frames into sample ranges.
 */
#include "engine/Core/Audio/EnergyVAD.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/Core/Audio/AudioProcessor.h"

namespace sonara {
namespace {

// Frames of `frameLength` samples, frame i at level levels[i]; a last partial frame takes the last level.
std::vector<float> frames(const std::vector<float>& levels, std::size_t frameLength, std::size_t count) {
    std::vector<float> samples(count);
    // The index is clamped to the last level, so `levels` must not be empty when `count` is above
    // zero: the size minus one would wrap around.
    for (std::size_t i = 0; i < count; ++i) samples[i] = levels[std::min(i / frameLength, levels.size() - 1)];
    return samples;
}

TEST(EnergyVADTest, ConstructorsAndDefaults) {
    struct Case {
        std::string name;
        EnergyVAD vad;
        std::int64_t sampleRate;
        std::int64_t frameLength;
        std::int64_t overlap;
        float threshold;
    };
    std::vector<Case> cases;
    cases.push_back({"default", EnergyVAD(), 16000, 1600, 0, 0.02f});
    cases.push_back({"seconds defaults", EnergyVAD(EnergyVAD::Seconds{}), 16000, 1600, 0, 0.02f});
    // Seconds are converted at the given rate: 8000 * 0.25 is 2000 samples per frame and 8000 *
    // 0.05 is 400 of overlap.
    cases.push_back(
        {"seconds",
         EnergyVAD({.sampleRate = 8000, .frameLength = 0.25f, .frameOverlap = 0.05f, .energyThreshold = 0.1f}), 8000,
         2000, 400, 0.1f});
    // 44100 * 0.1 in float is 4410.0000657...: truncated to 4410.
    cases.push_back({"truncated", EnergyVAD({.sampleRate = 44100}), 44100, 4410, 0, 0.02f});
    cases.push_back({"samples", EnergyVAD(16000, 320, 160, 0.5f), 16000, 320, 160, 0.5f});
    for (const auto& c : cases) {
        EXPECT_EQ(c.vad.sampleRate(), c.sampleRate) << c.name;
        EXPECT_EQ(c.vad.frameLengthSamples(), c.frameLength) << c.name;
        EXPECT_EQ(c.vad.frameOverlapSamples(), c.overlap) << c.name;
        EXPECT_EQ(c.vad.energyThreshold(), c.threshold) << c.name;
    }
}

TEST(EnergyVADTest, SecondsThatAreNoSampleCountAreRefused) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    // Each entry changes one field and leaves the rest at their defaults, so the throw can be
    // traced to that field. A sample rate of 0 makes every frame 0 samples long, and 1e30 seconds
    // is more samples than 64 bits can count.
    const std::vector<EnergyVAD::Seconds> cases = {
        {.frameLength = nan},    {.frameLength = inf},   {.frameLength = -0.1f}, {.frameOverlap = nan},
        {.frameOverlap = -1.0f}, {.frameLength = 1e30f}, {.frameLength = 0.0f},  // no samples per frame
        {.sampleRate = 0},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(EnergyVAD{c}, std::invalid_argument)
            << c.sampleRate << " " << c.frameLength << " " << c.frameOverlap;
    }
    // The sample-count constructor must enforce the rule of at least one sample per frame itself,
    // since no conversion from seconds is involved.
    EXPECT_THROW(EnergyVAD(16000, 0, 0, 0.02f), std::invalid_argument);
}

TEST(EnergyVADTest, VoiceActivityAndActiveChunks) {
    struct Case {
        std::string name;
        std::vector<float> levels;
        std::size_t count;
        std::vector<bool> decisions;
        std::vector<IndexRange> chunks;
    };
    // Ranges are half-open and in samples. In the first case frames 1 and 2 join into 1600 to
    // 4800, while frame 4 stands alone as 6400 to 8000. A range ending in a short frame stops at
    // the signal's end, at 2500 and not 3200.
    const std::vector<Case> cases = {
        {"two runs",
         {0.0f, 0.5f, 0.5f, 0.0f, 0.5f},
         8000,
         {false, true, true, false, true},
         {{1600, 4800}, {6400, 8000}}},
        {"short last frame", {0.0f, 0.5f}, 2500, {false, true}, {{1600, 2500}}},
        {"threshold exactly is silence", {0.02f, 0.0201f}, 3200, {false, true}, {{1600, 3200}}},
        {"negative samples count by magnitude", {-0.5f, 0.0f}, 3200, {true, false}, {{0, 1600}}},
        {"empty", {0.0f}, 0, {}, {}},
    };
    const EnergyVAD vad;
    for (const auto& c : cases) {
        const auto signal = frames(c.levels, 1600, c.count);
        EXPECT_EQ(vad.voiceActivity(signal), c.decisions) << c.name;
        EXPECT_EQ(vad.calculateActiveChunks(signal), c.chunks) << c.name;
        // The static shortcut must give the same ranges as a detector with default settings, so
        // changing those defaults affects both.
        EXPECT_EQ(AudioProcessor::calculateNonSilentChunks(signal), c.chunks) << c.name;
    }
}

TEST(EnergyVADTest, OverlapReachesIntoTheNextFrame) {
    // Loud only in the first 400 samples of frame 1: with an overlap of 400, frame 0 hears it too,
    // but the ranges are still whole frames.
    std::vector<float> signal(4800, 0.0f);
    for (std::size_t i = 1600; i < 2000; ++i) signal[i] = 0.5f;
    // Frame 0 now measures samples 0 to 2000, of which 400 are loud. Its rms of about 0.22 is well
    // above 0.02.
    const EnergyVAD overlapping(16000, 1600, 400, 0.02f);
    EXPECT_EQ(overlapping.voiceActivity(signal), (std::vector<bool>{true, true, false}));
    // The overlap affects the decision only. Frames 0 and 1 merge to 0 to 3200, without the 400
    // extra samples at the end.
    EXPECT_EQ(overlapping.calculateActiveChunks(signal), (std::vector<IndexRange>{{0, 3200}}));
    // The same signal without overlap leaves frame 0 silent, so the overlap alone made it active
    // above.
    EXPECT_EQ(EnergyVAD().voiceActivity(signal), (std::vector<bool>{false, true, false}));
}

}  // namespace
}  // namespace sonara
