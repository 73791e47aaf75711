#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "platform/ml/ThreadPool.h"
#include "tests/engine/Core/ScriptedSonara.h"
#include "tests/engine/Core/SonaraTestEngine.h"
#include "tests/fixtures/AudioFixtures.h"
#include "tests/fixtures/TestFolder.h"

namespace sonara {
namespace {

using testing::ScriptedSonara;
using testing::TaskLog;

TEST(SonaraTranscriptionConcurrencyTest, ArraysOfABatchRunTogetherButNeverMoreThanTheWorkerCountAfterOneLoad) {
    const int concurrency = static_cast<int>(platform::ml::ThreadPool::shared().concurrency());
    constexpr int arrays = 8;
    for (const int workers : {1, 2, 3, 8}) {
        SCOPED_TRACE("worker count " + std::to_string(workers));
        const auto engine = Sonara::create<ScriptedSonara>(testing::scriptedConfig());
        const int together = std::min(workers, concurrency);
        engine->log->rendezvous = [together](const std::string&) { return together; };
        std::vector<std::vector<float>> audio;
        for (int p = 0; p < arrays; ++p) audio.emplace_back(1600, TaskLog::markerSample(p + 1));
        // The caller's callbacks are called from several arrays at once.
        std::atomic<int> reports{0}, segments{0};
        engine->setSegmentDiscoveryCallback([&](const std::vector<TranscriptionSegment>& heard) {
            segments += static_cast<int>(heard.size());
        });

        const auto outcomes = engine->transcribeWithResults(
            audio, DecodingOptions{.concurrentWorkerCount = workers}, [&](const TranscriptionProgress&) {
                ++reports;
                return std::optional<bool>{};
            });

        ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(arrays));
        for (int p = 0; p < arrays; ++p) EXPECT_EQ(outcomes[p].get()[0]->text(), std::to_string(p + 1));
        EXPECT_EQ(engine->log->peak(), together);
        EXPECT_EQ(reports, arrays);
        EXPECT_EQ(segments, arrays);
        // Every array found the models unloaded; one of them loaded them while the others waited.
        EXPECT_EQ(engine->loadCalls, 1);
    }
}

TEST(SonaraTranscriptionConcurrencyTest, FilesOneByOneRunUpToTheWorkerCountAtOnceAndAreHandedOnOneAtATime) {
    const int concurrency = static_cast<int>(platform::ml::ThreadPool::shared().concurrency());
    constexpr int files = 6;
    parlo::testing::TestFolder folder;
    std::vector<std::string> paths;
    for (int p = 0; p < files; ++p) {
        paths.push_back(folder.file("input" + std::to_string(p) + ".wav"));
        parlo::fixtures::writeWav(paths.back(), {16000, 1, std::vector<float>(1600, TaskLog::markerSample(p + 1))});
    }
    for (const int workers : {1, 2, 4}) {
        SCOPED_TRACE("worker count " + std::to_string(workers));
        const auto engine = Sonara::create<ScriptedSonara>(testing::scriptedConfig());
        const int together = std::min(workers, concurrency);
        engine->log->rendezvous = [together](const std::string&) { return together; };
        std::atomic<int> handling{0};
        std::vector<std::string> texts(files);
        bool overlapped = false;

        engine->transcribeEach(paths, DecodingOptions{.concurrentWorkerCount = workers},
                               [&](std::size_t position, Sonara::Outcome outcome) {
                                   overlapped |= ++handling > 1;
                                   texts[position] += outcome.get()[0]->text();
                                   --handling;
                               });

        for (int p = 0; p < files; ++p) EXPECT_EQ(texts[p], std::to_string(p + 1));
        EXPECT_FALSE(overlapped);
        EXPECT_EQ(engine->log->peak(), together);
        EXPECT_EQ(engine->loadCalls, 1);
    }
}

// The real stages over the generated tiny model: decoding arrays side by side gives what decoding them
// one by one gives, so the shared stages keep no state of one array that another could see.
TEST(SonaraTranscriptionConcurrencyTest, ABatchOnTheGeneratedModelMatchesOneByOne) {
    const auto engine = Sonara::create(testing::localConfig());
    std::vector<std::vector<float>> audio;
    for (int p = 0; p < 3; ++p) {
        std::vector<float> samples(16000 * (2 + p));
        for (std::size_t i = 0; i < samples.size(); ++i) {
            samples[i] = 0.3f * std::sin(0.002f * static_cast<float>((p + 1) * i)) * std::cos(0.0007f * static_cast<float>(i));
        }
        audio.push_back(std::move(samples));
    }
    // Few positions and no fallbacks keep the random model's windows short; its first token is
    // improbable, so without the first-token check the windows hold text.
    DecodingOptions options{.temperatureFallbackCount = 0, .sampleLength = 16, .withoutTimestamps = true,
                            .firstTokenLogProbThreshold = std::nullopt};

    options.concurrentWorkerCount = 1;
    const auto oneByOne = engine->transcribeWithResults(audio, options);
    options.concurrentWorkerCount = 3;
    const auto together = engine->transcribeWithResults(audio, options);

    ASSERT_EQ(oneByOne.size(), audio.size());
    ASSERT_EQ(together.size(), audio.size());
    for (std::size_t p = 0; p < audio.size(); ++p) {
        SCOPED_TRACE("array " + std::to_string(p));
        ASSERT_TRUE(oneByOne[p].isSuccess()) << oneByOne[p].errorMessage();
        ASSERT_TRUE(together[p].isSuccess()) << together[p].errorMessage();
        const auto& alone = *oneByOne[p].get().at(0);
        const auto& side = *together[p].get().at(0);
        EXPECT_FALSE(alone.text().empty());
        EXPECT_EQ(side.text(), alone.text());
        EXPECT_EQ(side.language(), alone.language());
        EXPECT_EQ(side.segments(), alone.segments());
    }
}

}  // namespace
}  // namespace sonara
