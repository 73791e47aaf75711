#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine/Core/TranscribeTask.h"
#include "tests/engine/Core/TranscribeTaskFakes.h"

namespace sonara {
namespace {

using namespace tasktest;

// The decoder delivers progress reports from threads of its own, which may still run when the window,
// the run or the task itself has ended; the reports read the timings the run is writing meanwhile.
TEST(TranscribeTaskConcurrencyTest, ProgressReportsFromOtherThreadsReadTheTimingsWhileTheRunWritesThem) {
    Stages stages;
    std::vector<std::jthread> reporters;
    std::mutex idsMutex;
    std::vector<std::int64_t> ids;
    std::atomic<int> absent{0};
    stages.decoder->decodeScript = [&](const DecodeCall&, std::size_t call) {
        const auto callback = stages.decoder->lastCallback;
        reporters.emplace_back([callback, &absent] {
            for (int i = 0; i < 200; ++i) {
                if (!callback(TranscriptionProgress{}).has_value()) ++absent;
            }
        });
        return resultOfCall(call, call % 3 == 0 ? std::optional(needsFallback("logProbThreshold")) : std::nullopt);
    };
    auto task = stages.task();
    std::atomic<bool> running{true};
    std::jthread watcher([&] {
        while (running.load()) {
            const double fraction = task->progress()->fractionCompleted();
            EXPECT_GE(fraction, 0.0);
            EXPECT_LE(fraction, 1.0);
        }
    });
    task->run(ones(2000000), std::nullopt, [&](const TranscriptionProgress& progress) -> std::optional<bool> {
        std::lock_guard lock(idsMutex);
        ids.push_back(progress.windowId);
        return true;
    });
    running = false;
    watcher.join();
    task.reset();
    reporters.clear();

    // Every report either reached the callback with a window id the run could have produced, or found
    // the task gone.
    std::lock_guard lock(idsMutex);
    EXPECT_EQ(static_cast<int>(ids.size()) + absent.load(), 200 * static_cast<int>(stages.decoder->decodeCalls.size()));
    for (const auto id : ids) {
        EXPECT_GE(id, -1);
        EXPECT_LE(id, 5);
    }
}

}  // namespace
}  // namespace sonara
