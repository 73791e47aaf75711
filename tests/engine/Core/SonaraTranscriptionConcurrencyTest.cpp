#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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

// The batch's workers are threads of their own: an engine limited to one thread per prediction still
// runs its arrays side by side.
TEST(SonaraTranscriptionConcurrencyTest, ArraysOfABatchRunTogetherButNeverMoreThanTheWorkerCountAfterOneLoad) {
    const int concurrency = static_cast<int>(Sonara::maxConcurrentWorkers());
    constexpr int arrays = 8;
    for (const auto& [workers, threads] : {std::pair{1, std::optional<int>{}}, {2, {}}, {3, {}}, {8, {}}, {3, 1}}) {
        SCOPED_TRACE("worker count " + std::to_string(workers) + ", threads " + std::to_string(threads.value_or(0)));
        auto config = testing::scriptedConfig();
        config.computeOptions = ModelComputeOptions{.threads = threads};
        const auto engine = Sonara::create<ScriptedSonara>(config);
        const int together = std::min(workers, concurrency);
        engine->log->rendezvous = [together](const std::string&) { return together; };
        std::vector<std::vector<float>> audio;
        for (int p = 0; p < arrays; ++p) audio.emplace_back(1600, TaskLog::markerSample(p + 1));
        // The caller's callbacks are called from several arrays at once.
        std::atomic<int> reports{0}, segments{0};
        engine->setSegmentDiscoveryCallback(
            [&](const std::vector<TranscriptionSegment>& heard) { segments += static_cast<int>(heard.size()); });

        const auto outcomes = engine->transcribeWithResults(audio, DecodingOptions{.concurrentWorkerCount = workers},
                                                            [&](const TranscriptionProgress&) {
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
    const int concurrency = static_cast<int>(Sonara::maxConcurrentWorkers());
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
            samples[i] = 0.3f * std::sin(0.002f * static_cast<float>((p + 1) * i)) *
                         std::cos(0.0007f * static_cast<float>(i));
        }
        audio.push_back(std::move(samples));
    }
    // Few positions and no fallbacks keep the random model's windows short; its first token is
    // improbable, so without the first-token check the windows hold text.
    DecodingOptions options{.temperatureFallbackCount = 0,
                            .sampleLength = 16,
                            .withoutTimestamps = true,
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

// Counts the pool's jobs of every array it transcribes, on whichever worker thread.
class CountingSonara : public Sonara {
public:
    explicit CountingSonara(const SonaraConfig& config) : Sonara(config) {}
    using Sonara::transcribe;

    struct Count {
        std::size_t jobs, allowed, used;
    };

    TranscriptionResults transcribe(const std::vector<float>& audioArray,
                                    const std::optional<DecodingOptions>& decodeOptions,
                                    const TranscriptionCallback& callback,
                                    const SegmentDiscoveryCallback& segmentCallback, std::stop_token stop) override {
        const platform::ml::ThreadPool::Tally tally;
        auto results = Sonara::transcribe(audioArray, decodeOptions, callback, segmentCallback, std::move(stop));
        std::lock_guard lock(mutex_);
        counts_.push_back({tally.jobs(), tally.mostAllowed(), tally.mostUsed()});
        return results;
    }

    // One per array, in the order they finished.
    std::vector<Count> counts() const {
        std::lock_guard lock(mutex_);
        return counts_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Count> counts_;
};

// Engines of one process, built one after the other with different thread counts and transcribing at
// the same time: each one's predictions and decoding keep to its own count, which the arrays of a batch
// in flight together share.
TEST(SonaraTranscriptionConcurrencyTest, EnginesInOneProcessKeepTheirOwnThreadCounts) {
    if (platform::ml::ThreadPool::shared().slotCount() < 2) GTEST_SKIP() << "the shared pool has a single thread";
    std::vector<std::vector<float>> audio;
    for (std::size_t p = 0; p < 2; ++p) {
        std::vector<float> samples(16000 * 2);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = 0.3f * std::sin(0.002f * static_cast<float>((p + 1) * i));
        audio.push_back(std::move(samples));
    }
    const struct {
        int threads;
        std::int64_t workers;
        std::size_t inBatch, alone;  // the threads an array may use in the batch, and alone
    } cases[] = {
        {1, 2, 1, 1}, {2, 1, 2, 2}, {2, 2, 1, 2},  // two arrays at once: one thread each
    };
    std::vector<std::shared_ptr<CountingSonara>> engines;
    for (const auto& c : cases) {
        auto config = testing::localConfig();
        config.computeOptions = ModelComputeOptions{.threads = c.threads};
        engines.push_back(Sonara::create<CountingSonara>(config));
    }
    {
        std::vector<std::jthread> callers;
        for (std::size_t e = 0; e < engines.size(); ++e) {
            callers.emplace_back([&audio, engine = engines[e], workers = cases[e].workers] {
                const DecodingOptions options{.temperatureFallbackCount = 0,
                                              .sampleLength = 8,
                                              .withoutTimestamps = true,
                                              .firstTokenLogProbThreshold = std::nullopt,
                                              .concurrentWorkerCount = workers};
                for (const auto& outcome : engine->transcribeWithResults(audio, options)) {
                    EXPECT_TRUE(outcome.isSuccess()) << outcome.errorMessage();
                }
                // One array alone, on this thread, outside any batch.
                EXPECT_NO_THROW(engine->transcribe(audio[0], options));
            });
        }
    }
    for (std::size_t e = 0; e < engines.size(); ++e) {
        const auto& c = cases[e];
        SCOPED_TRACE("engine with " + std::to_string(c.threads) + " threads, " + std::to_string(c.workers) +
                     " workers");
        const auto counts = engines[e]->counts();
        ASSERT_EQ(counts.size(), audio.size() + 1);
        for (std::size_t a = 0; a < counts.size(); ++a) {
            SCOPED_TRACE(a < audio.size() ? "in the batch" : "alone");
            const std::size_t threads = a < audio.size() ? c.inBatch : c.alone;
            EXPECT_GT(counts[a].jobs, 0u);
            EXPECT_EQ(counts[a].allowed, threads);
            EXPECT_GE(counts[a].used, 1u);
            EXPECT_LE(counts[a].used, threads);
        }
    }
}

}  // namespace
}  // namespace sonara
