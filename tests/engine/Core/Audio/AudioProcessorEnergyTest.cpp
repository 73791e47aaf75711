/*
 * Checks the static energy functions of `AudioProcessor` against hand-computed tables and a plain
 * loop. The chain under test starts with the level of a signal, which is then put on a decibel
 * scale, compared with a threshold per chunk, and finally scanned as a list of recent values for
 * voice. The helpers `noise` and `steps` build the signals, and each test walks its own table, so
 * cases share no state and can be reordered or extended freely.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/Core/Audio/AudioProcessor.h"

namespace sonara {
namespace {

// The generator is seeded by the caller, so a failing length produces the same samples again on
// the next run.
std::vector<float> noise(std::size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> distribution(-1.0f, 1.0f);
    std::vector<float> samples(count);
    for (auto& sample : samples) sample = distribution(generator);
    return samples;
}

// Signal of `count` samples at `level`, except [loudStart, loudEnd) at `loud`.
std::vector<float> steps(std::size_t count, float level, std::size_t loudStart, std::size_t loudEnd, float loud) {
    std::vector<float> samples(count, level);
    // The second bound lets a loud stretch run past the end: it is cut at `count` instead of
    // writing outside the vector.
    for (std::size_t i = loudStart; i < loudEnd && i < count; ++i) samples[i] = loud;
    return samples;
}

// The average is a root mean square, while max and min are taken over magnitudes, not signed
// values. For 0.5, -1, 0.25 that gives sqrt(1.3125 / 3), about 0.661, with max 1 and min 0.25. An
// empty signal yields three zeros.
TEST(AudioProcessorEnergyTest, EnergyOfSmallSignals) {
    struct Case {
        std::vector<float> samples;
        AudioProcessor::Energy expected;
    };
    // The 17-sample case puts its largest magnitude in the very last sample, and the 9-sample case
    // puts its smallest in the first, so skipping either end changes the result.
    const std::vector<Case> cases = {
        {{0.5f, -1.0f, 0.25f}, {std::sqrt((0.25f + 1.0f + 0.0625f) / 3.0f), 1.0f, 0.25f}},
        {{-0.5f}, {0.5f, 0.5f, 0.5f}},
        {{}, {0.0f, 0.0f, 0.0f}},
        {std::vector<float>(1600, -0.5f), {0.5f, 0.5f, 0.5f}},
        {steps(17, 0.25f, 16, 17, -2.0f), {std::sqrt((16 * 0.0625f + 4.0f) / 17.0f), 2.0f, 0.25f}},
        {steps(9, -0.75f, 0, 1, 0.125f), {std::sqrt((8 * 0.5625f + 0.015625f) / 9.0f), 0.75f, 0.125f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.samples.size()) + " samples");
        const auto energy = AudioProcessor::calculateEnergy(c.samples);
        // Only the average gets a tolerance, because summing and taking the root may round. Max
        // and min are magnitudes of existing samples and must match exactly.
        EXPECT_NEAR(energy.avg, c.expected.avg, 1e-6f);
        EXPECT_EQ(energy.max, c.expected.max);
        EXPECT_EQ(energy.min, c.expected.min);
        // Exact equality is intended: both entry points must deliver the same average for the same
        // samples, not merely close ones.
        EXPECT_EQ(AudioProcessor::calculateAverageEnergy(c.samples), energy.avg);
    }
}

TEST(AudioProcessorEnergyTest, EnergyMatchesAPlainReferenceAtEveryLength) {
    // Lengths around the SIMD widths so that every tail path runs.
    for (const std::size_t count : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 1600u, 1601u, 48000u}) {
        const auto samples = noise(count, static_cast<unsigned>(count));
        // Summing in double keeps the rounding error of the reference far below the 1e-5
        // tolerance, even over 48000 samples.
        double squares = 0;
        // Infinity is a valid start for the minimum because every tested length has at least one
        // sample to replace it.
        float largest = 0, smallest = std::numeric_limits<float>::infinity();
        for (const float sample : samples) {
            squares += static_cast<double>(sample) * sample;
            largest = std::max(largest, std::fabs(sample));
            smallest = std::min(smallest, std::fabs(sample));
        }
        const auto energy = AudioProcessor::calculateEnergy(samples);
        EXPECT_NEAR(energy.avg, std::sqrt(squares / count), 1e-5) << count;
        EXPECT_EQ(energy.max, largest) << count;
        EXPECT_EQ(energy.min, smallest) << count;
    }
}

// The expected values follow (level - reference) / (0 - reference) in decibels, clamped to 0..1.
// With rms 0.1 and reference 0.01 that is (-20 + 40) / 40 = 0.5.
TEST(AudioProcessorEnergyTest, RelativeEnergyOnTheDecibelScale) {
    struct Case {
        float rms;
        std::optional<float> reference;
        float expected;
    };
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    // Without a reference the results fit one of 0.001, or -60 dB: rms 0.01 is -40 dB, a third of
    // the way up to 0 dB. A reference raised to 1e-8 is -160 dB, so rms 1e-4 at -80 dB lands on
    // 0.5.
    const std::vector<Case> cases = {
        {0.0f, std::nullopt, 0.0f},
        {0.0f, 0.5f, 0.0f},
        {0.0f, 1e-12f, 0.0f},
        {0.001f, std::nullopt, 0.0f},
        {0.01f, std::nullopt, 1.0f / 3.0f},
        {0.1f, std::nullopt, 2.0f / 3.0f},
        {1.0f, std::nullopt, 1.0f},
        {2.0f, std::nullopt, 1.0f},  // above full scale is clamped
        {1.0f, 0.5f, 1.0f},
        {0.1f, 0.01f, 0.5f},
        {1e-4f, 0.0f, 0.5f},   // a reference of 0 is raised to 1e-8
        {1e-4f, -3.0f, 0.5f},  // so is a negative one
        {1e-4f, nan, 0.5f},    // and one that is not a number
        {1.0f, 1.0f, 0.0f},    // 0 / 0 is not a number, hence 0
        {0.5f, inf, 0.0f},
        {0.0001f, std::nullopt, 0.0f},  // below the reference is clamped to 0
    };
    for (const auto& c : cases) {
        // A constant signal has an rms equal to its level, so the table can state the rms
        // directly.
        const std::vector<float> signal(1600, c.rms);
        const float relative = AudioProcessor::calculateRelativeEnergy(signal, c.reference);
        EXPECT_NEAR(relative, c.expected, 1e-5f) << "rms " << c.rms << " reference " << c.reference.value_or(-1);
        // Comparisons with NaN are false, so this also fails if the result is not a number.
        EXPECT_TRUE(relative >= 0.0f && relative <= 1.0f);
    }
    EXPECT_EQ(AudioProcessor::calculateRelativeEnergy({}), 0.0f);
}

// Chunk i starts at i * frameLength and ends at (i + 1) * frameLength + overlap, cut at the
// signal's end. It is active only if the rms of that stretch is strictly above the threshold.
// Refused arguments give an empty vector, the same result as asking for zero chunks.
TEST(AudioProcessorEnergyTest, VoiceActivityInChunksMeasuresEachStretch) {
    struct Case {
        std::string name;
        std::vector<float> signal;
        std::int64_t chunkCount;
        std::int64_t frameLength;
        std::int64_t overlap;
        float threshold;
        std::vector<bool> expected;
    };
    // With no overlap, frame 1 has 400 loud samples out of 1600, an rms of 0.25. With an overlap
    // of 400, frame 0 covers 0 to 2000 and reaches about 0.22, which is above 0.1 as well.
    const auto middle = steps(4000, 0.0f, 1600, 2000, 0.5f);  // loud only where frame 1 begins
    // The last frame holds 800 samples, half of them loud, so its rms is about 0.35. Averaged over
    // a full 1600 it would be 0.25, and the threshold of 0.3 tells the two apart.
    const auto tail = steps(4000, 0.0f, 3600, 4000, 0.5f);    // loud only in the short last frame
    const auto seam = steps(4000, 0.0f, 3200, 3600, 0.5f);    // loud where frame 2 begins
    // An overlap of -1300 leaves 300 samples per frame, 1600 to 1900 for frame 1. At -2000 the end
    // falls before the start, and the empty stretch has energy 0, which is not above 0. Starting
    // exactly at the end is allowed (2 * 2000 = 4000), but the fourth chunk of 1600 would start at
    // 4800 and the whole call is refused.
    const std::vector<Case> cases = {
        // clang-format off
        {"no overlap", middle, 3, 1600, 0, 0.1f, {false, true, false}},
        {"overlap reaches into the next frame", middle, 3, 1600, 400, 0.1f, {true, true, false}},
        {"the short last frame is measured alone", tail, 3, 1600, 0, 0.3f, {false, false, true}},
        {"overlap is cut at the end", tail, 3, 1600, 400, 0.3f, {false, false, true}},
        {"second frame reaches 3599 with overlap", seam, 3, 1600, 400, 0.1f, {false, true, true}},
        {"negative overlap shortens the stretch", middle, 3, 1600, -1300, 0.01f, {false, true, false}},
        {"an overlap past the frame start empties it", middle, 3, 1600, -2000, 0.0f, {false, false, false}},
        {"energy equal to the threshold is inactive", std::vector<float>(3200, 0.5f), 2, 1600, 0, 0.5f, {false, false}},
        {"just below the threshold is active", std::vector<float>(3200, 0.5f), 2, 1600, 0, 0.4999f, {true, true}},
        {"a chunk may start at the end", std::vector<float>(4000, 0.5f), 3, 2000, 0, 0.0f, {true, true, false}},
        {"no chunks", middle, 0, 1600, 0, 0.1f, {}},
        {"negative count is refused", middle, -1, 1600, 0, 0.1f, {}},
        {"zero frame length is refused", middle, 3, 0, 0, 0.1f, {}},
        {"negative frame length is refused", middle, 3, -1600, 0, 0.1f, {}},
        {"a chunk past the end is refused", middle, 4, 1600, 0, 0.1f, {}},
        {"a start past 64 bits is refused", middle, 3, std::numeric_limits<std::int64_t>::max(), 0, 0.1f, {}},
        {"a huge overlap is cut at the end", middle, 3, 1600, std::numeric_limits<std::int64_t>::max(), 0.1f,
         {true, true, false}},
        // clang-format on
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AudioProcessor::calculateVoiceActivityInChunks(c.signal, c.chunkCount, c.frameLength, c.overlap,
                                                                 c.threshold),
                  c.expected)
            << c.name;
    }
}

// Ten values stand for one second. The last seconds * 10 values are taken, capped at what is held,
// and of these n the first max(10, n - 10) are checked. For 1.5 s of 30 values that means 15 to 29
// are recent and 15 to 24 are checked, so a loud value at 24 counts and one at 25 does not.
TEST(AudioProcessorEnergyTest, VoiceDetectedChecksRecentValuesButTheNewestTen) {
    struct Case {
        std::size_t valueCount;
        std::size_t loudIndex;  // the one value above the threshold
        float seconds;
        bool expected;
    };
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    // Cases come in pairs on either side of a boundary. Index 19 is found with 1e10 seconds, so
    // the false results there for infinity and 1e30 show a refusal and not a cap to all values.
    const std::vector<Case> cases = {
        {30, 0, 3.0f, true},    {30, 19, 3.0f, true},   {30, 20, 3.0f, false},  // checks 0-19
        {30, 20, 1.0f, true},   {30, 29, 1.0f, true},   {30, 19, 1.0f, false},  // the last 10
        {30, 25, 0.5f, true},   {30, 24, 0.5f, false},                          // the last 5
        {30, 29, 0.0f, false},  {30, 29, -1.0f, false},                         // nothing checked
        {30, 24, 1.5f, true},   {30, 25, 1.5f, false},                          // 15 recent, first 10
        {25, 14, 3.0f, true},   {25, 15, 3.0f, false},                          // all 25, first 15
        {30, 19, 1e10f, true},  {30, 20, 1e10f, false},                         // more than held: all
        {30, 0, 0.09f, false},                                                  // under one value
        {30, 19, nan, false},   {30, 19, inf, false},   {30, 19, -inf, false},  // refused
        {30, 19, 1e30f, false},                                                 // count past 64 bits
        {0, 0, 3.0f, false},
    };
    for (const auto& c : cases) {
        // The background of 0.2 lies below the threshold of 0.5 and the single 0.9 above it, so
        // the result depends only on whether `loudIndex` is among the checked values.
        std::vector<float> energies(c.valueCount, 0.2f);
        // The case with no values has no element to raise, hence the bounds check.
        if (c.loudIndex < energies.size()) energies[c.loudIndex] = 0.9f;
        EXPECT_EQ(AudioProcessor::isVoiceDetected(energies, c.seconds, 0.5f), c.expected)
            << c.valueCount << " values, loud " << c.loudIndex << ", " << c.seconds << " s";
    }
    // A value equal to the threshold is silence.
    EXPECT_FALSE(AudioProcessor::isVoiceDetected(std::vector<float>(5, 0.5f), 0.5f, 0.5f));
}

}  // namespace
}  // namespace sonara
