#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/ml/ThreadPool.h"

namespace platform::ml {
namespace {

// Runs a job of `count` pieces and checks that each ran once, on a slot below the pool's concurrency
// that no other thread held at the same time.
void runChecked(ThreadPool& pool, std::size_t count) {
    std::vector<std::atomic<int>> runs(count);
    std::vector<std::atomic<bool>> held(pool.concurrency());
    std::atomic<bool> clash{false}, badSlot{false};
    pool.parallelFor(count, [&](std::size_t index, std::size_t slot) {
        if (slot >= held.size()) {
            badSlot = true;
            return;
        }
        if (held[slot].exchange(true)) clash = true;
        runs[index].fetch_add(1);
        held[slot] = false;
    });
    EXPECT_FALSE(badSlot);
    EXPECT_FALSE(clash);
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << "index " << i << " of " << count;
}

TEST(ThreadPoolTest, RunsEveryIndexOnceOnSlotsOfItsOwn) {
    ThreadPool pool(3);
    for (const std::size_t count : {1, 2, 3, 4, 5, 64, 1000}) runChecked(pool, count);
}

TEST(ThreadPoolTest, CallersOnSeveralThreadsShareThePool) {
    ThreadPool pool(3);
    std::vector<std::thread> callers;
    std::atomic<long> total{0};
    for (int c = 0; c < 4; ++c) {
        callers.emplace_back([&] {
            for (int round = 0; round < 300; ++round) {
                std::atomic<long> sum{0};
                pool.parallelFor(17, [&](std::size_t index, std::size_t) { sum += long(index); });
                total += sum.load();
            }
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(total.load(), 4L * 300 * (16 * 17 / 2));
}

TEST(ThreadPoolTest, JobsAfterTheWorkersFellAsleepStillRun) {
    ThreadPool pool(2);
    for (int round = 0; round < 5; ++round) {
        // Longer than the workers look for work before sleeping.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        runChecked(pool, 8);
    }
}

TEST(ThreadPoolTest, TheFirstErrorReachesTheCallerOnceAllPiecesRan) {
    ThreadPool pool(3);
    std::atomic<int> ran{0};
    EXPECT_THROW(pool.parallelFor(50,
                                  [&](std::size_t index, std::size_t) {
                                      ran++;
                                      if (index % 10 == 3) throw std::runtime_error("piece failed");
                                  }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 50);
    runChecked(pool, 20);
}

// Work started ahead runs while the caller's later jobs do, on its own copy of the body, and is all done
// when waited for (or dropped); with no workers the waiting caller does it all.
TEST(ThreadPoolTest, StartedWorkRunsBesideLaterJobsAndIsDoneWhenWaitedFor) {
    for (const std::size_t workers : {0, 3}) {
        ThreadPool pool(workers);
        std::vector<std::atomic<int>> runs(300);
        ThreadPool::Pending pending;
        {
            const auto body = [&runs](std::size_t index, std::size_t) { runs[index].fetch_add(1); };
            pending = pool.start(runs.size(), body);
        }
        for (int round = 0; round < 20; ++round) runChecked(pool, 40);
        pending.wait();
        for (std::size_t i = 0; i < runs.size(); ++i) {
            ASSERT_EQ(runs[i].load(), 1) << workers << " workers, index " << i;
        }
        pending.wait();

        std::atomic<int> ran{0};
        auto failing = pool.start(50, [&](std::size_t index, std::size_t) {
            ran++;
            if (index == 7) throw std::runtime_error("piece failed");
        });
        EXPECT_THROW(failing.wait(), std::runtime_error) << workers << " workers";
        EXPECT_EQ(ran.load(), 50);
        EXPECT_NO_THROW(failing.wait());

        std::atomic<int> dropped{0};
        { auto unwaited = pool.start(64, [&](std::size_t, std::size_t) { dropped++; }); }
        EXPECT_EQ(dropped.load(), 64) << workers << " workers";
    }
}

TEST(ThreadPoolTest, ALimitKeepsJobsToThatManyThreads) {
    ThreadPool pool(5);
    pool.limitConcurrency(2);
    EXPECT_EQ(pool.concurrency(), 2u);
    EXPECT_EQ(pool.slotCount(), 6u);
    runChecked(pool, 100);
    pool.limitConcurrency(100);
    EXPECT_EQ(pool.concurrency(), 6u);
    pool.limitConcurrency(0);
    EXPECT_EQ(pool.concurrency(), 1u);
    runChecked(pool, 10);
}

TEST(ThreadPoolTest, ThreadCountsFromTheEnvironmentVariable) {
    const struct {
        const char* text;
        std::optional<std::size_t> threads;
    } cases[] = {{"1", 1}, {"2", 2}, {"64", 64}, {"0", std::nullopt}, {"-2", std::nullopt}, {"", std::nullopt},
                 {"4x", std::nullopt}, {" 4", std::nullopt}, {"99999999999999999999", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(ThreadPool::parseThreads(c.text), c.threads) << '"' << c.text << '"';
}

// Restores the calling thread's CPU affinity and PARLO_THREADS when the test ends.
class AffinityGuard {
public:
    AffinityGuard() {
        CPU_ZERO(&saved_);
        sched_getaffinity(0, sizeof saved_, &saved_);
        if (const char* value = std::getenv(ThreadPool::threadsVariable)) threads_ = value;
    }
    ~AffinityGuard() {
        sched_setaffinity(0, sizeof saved_, &saved_);
        if (threads_) {
            setenv(ThreadPool::threadsVariable, threads_->c_str(), 1);
        } else {
            unsetenv(ThreadPool::threadsVariable);
        }
    }
    const cpu_set_t& saved() const { return saved_; }

private:
    cpu_set_t saved_;
    std::optional<std::string> threads_;
};

TEST(ThreadPoolTest, ThePoolTakesOneThreadPerProcessorOfTheAffinityUnlessTold) {
    AffinityGuard guard;
    if (CPU_COUNT(&guard.saved()) < 2) GTEST_SKIP() << "this process may run on one processor only";
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
        if (CPU_ISSET(cpu, &guard.saved())) {
            CPU_SET(cpu, &two);
            ++taken;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    unsetenv(ThreadPool::threadsVariable);
    EXPECT_EQ(ThreadPool::defaultConcurrency(), 2u);
    ThreadPool pool(ThreadPool::defaultConcurrency() - 1);
    EXPECT_EQ(pool.concurrency(), 2u);
    runChecked(pool, 40);

    setenv(ThreadPool::threadsVariable, "3", 1);
    EXPECT_EQ(ThreadPool::defaultConcurrency(), 3u);
    setenv(ThreadPool::threadsVariable, "many", 1);
    EXPECT_EQ(ThreadPool::defaultConcurrency(), 2u);
}

}  // namespace
}  // namespace platform::ml
