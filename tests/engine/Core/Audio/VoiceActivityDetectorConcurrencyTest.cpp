/*
 * Checks that a voice detector gives the same decisions asynchronously, or on several threads at
 * once, as it does in a plain call. The synthetic signals mix loud and silent frames of 1600
 * samples. Both comparisons compute their expected value on the test's thread before other threads
 * start, so a difference points to the concurrent run.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "engine/Core/Audio/EnergyVAD.h"
#include "tests/engine/Core/Audio/ScriptedDetector.h"

namespace sonara {
namespace {

std::vector<float> pattern(std::size_t frames, std::size_t loudEvery) {
    std::vector<float> samples(frames * 1600, 0.0f);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // With loudEvery 3, frames 0, 3, 6 and so on are loud, and 1 makes every frame loud; 0
        // would divide by zero.
        if ((i / 1600) % loudEvery == 0) samples[i] = 0.5f;
    }
    return samples;
}

TEST(VoiceActivityDetectorConcurrencyTest, AsyncDetectionMatchesTheDirectResult) {
    const EnergyVAD vad;
    const auto signal = pattern(40, 3);
    const auto expected = vad.voiceActivity(signal);
    std::vector<std::future<std::vector<bool>>> futures;
    for (int i = 0; i < 4; ++i) futures.push_back(vad.voiceActivityAsync(signal));
    for (auto& future : futures) EXPECT_EQ(future.get(), expected);
}

TEST(VoiceActivityDetectorConcurrencyTest, AsyncDetectionRunsOffTheCallersThread) {
    const auto caller = std::this_thread::get_id();
    std::thread::id worker;
    const testing::ScriptedDetector detector(1600, [&worker](std::size_t, std::span<const float>) {
        // get() on the future waits for this write, so reading worker afterwards is no data race.
        worker = std::this_thread::get_id();
        return true;
    });
    EXPECT_EQ(detector.voiceActivityAsync(std::vector<float>(1600, 0.0f)).get(), std::vector<bool>{true});
    EXPECT_NE(worker, caller);
}

TEST(VoiceActivityDetectorConcurrencyTest, OneDetectorServesSeveralThreads) {
    const EnergyVAD vad;
    std::vector<std::vector<float>> signals;
    for (std::size_t every = 1; every <= 4; ++every) signals.push_back(pattern(30, every));
    std::vector<std::vector<IndexRange>> expected;
    for (const auto& signal : signals) expected.push_back(vad.calculateActiveChunks(signal));
    std::vector<std::vector<IndexRange>> results(signals.size());
    {
        // The threads join at the end of this block, so results is complete before the comparison,
        // and each thread writes only its own slot.
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < signals.size(); ++t) {
            threads.emplace_back([&, t] {
                for (int repeat = 0; repeat < 20; ++repeat) results[t] = vad.calculateActiveChunks(signals[t]);
            });
        }
    }
    EXPECT_EQ(results, expected);
}

}  // namespace
}  // namespace sonara
