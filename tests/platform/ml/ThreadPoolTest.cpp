#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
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
        {
            auto unwaited = pool.start(64, [&](std::size_t, std::size_t) { dropped++; });
        }
        EXPECT_EQ(dropped.load(), 64) << workers << " workers";
    }
}

// A job of `count` pieces run under a Tally: the tally's counts.
struct Counted {
    std::size_t jobs, allowed, used;
};
Counted countedJob(ThreadPool& pool, std::size_t count) {
    ThreadPool::Tally tally;
    runChecked(pool, count);
    EXPECT_LE(tally.mostUsed(), tally.mostAllowed());
    return {tally.jobs(), tally.mostAllowed(), tally.mostUsed()};
}

// The limits a thread holds at once, outermost first; nothing stands for a Limit made without a count.
using Limits = std::vector<std::optional<std::size_t>>;

// Holds `limits` nested on the calling thread, then calls `inside`.
template <typename Inside>
void underLimits(const Limits& limits, Inside&& inside, std::size_t depth = 0) {
    if (depth == limits.size()) return inside();
    const ThreadPool::Limit limit(limits[depth]);
    underLimits(limits, inside, depth + 1);
}

TEST(ThreadPoolTest, ALimitHoldsItsThreadsJobsToItsCountAndNestedLimitsToTheSmallest) {
    ThreadPool pool(5, 4);  // six slots, four threads by default
    const struct {
        const char* name;
        Limits limits;
        std::size_t threads;
    } cases[] = {
        {"no limit: the pool's default", {}, 4},
        {"a limit without a count", {std::nullopt}, 4},
        {"below the default", {2}, 2},
        {"above the default", {5}, 5},
        {"above the pool's threads", {100}, 6},
        {"zero counts as one", {0}, 1},
        {"one", {1}, 1},
        {"an inner limit narrows", {5, 3}, 3},
        {"an inner limit does not widen", {2, 5}, 2},
        {"an inner limit without a count keeps the outer", {3, std::nullopt}, 3},
        {"three deep", {6, 4, 5}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        underLimits(c.limits, [&] {
            EXPECT_EQ(pool.concurrency(), c.threads);
            const auto counted = countedJob(pool, 100);
            EXPECT_EQ(counted.jobs, 1u);
            EXPECT_EQ(counted.allowed, c.threads);
            EXPECT_GE(counted.used, 1u);
        });
        EXPECT_EQ(pool.concurrency(), 4u) << "the limits ended with their scopes";
        EXPECT_EQ(ThreadPool::Limit::current(), std::nullopt);
    }
    EXPECT_EQ(ThreadPool(5).concurrency(), 6u) << "without a default a call may use every slot";
    EXPECT_EQ(ThreadPool(5, 0).concurrency(), 1u);
    EXPECT_EQ(ThreadPool(0).concurrency(), 1u);
}

// Callers on several threads hold different limits on one pool at the same time; each keeps its own.
TEST(ThreadPoolTest, EachThreadKeepsItsOwnLimit) {
    ThreadPool pool(5);
    const std::vector<std::optional<std::size_t>> limits{1, 2, 3, std::nullopt};
    std::vector<Counted> counted(limits.size());
    std::vector<std::size_t> seen(limits.size());
    {
        std::vector<std::jthread> callers;
        for (std::size_t c = 0; c < limits.size(); ++c) {
            callers.emplace_back([&, c] {
                const ThreadPool::Limit limit(limits[c]);
                ThreadPool::Tally tally;
                for (int round = 0; round < 200; ++round) {
                    seen[c] = std::max(seen[c], pool.concurrency());
                    pool.parallelFor(12, [](std::size_t, std::size_t) {});
                }
                counted[c] = {tally.jobs(), tally.mostAllowed(), tally.mostUsed()};
            });
        }
    }
    for (std::size_t c = 0; c < limits.size(); ++c) {
        const std::size_t threads = limits[c].value_or(pool.slotCount());
        SCOPED_TRACE("limit " + std::to_string(threads));
        EXPECT_EQ(seen[c], threads);
        EXPECT_EQ(counted[c].jobs, 200u);
        EXPECT_EQ(counted[c].allowed, threads);
        EXPECT_LE(counted[c].used, threads);
    }
}

// A job's pieces run under its caller's limit on whichever thread takes them, so work they start keeps it
// too, and the caller's tally counts that work.
TEST(ThreadPoolTest, WorkStartedUnderALimitKeepsItOnThePoolsThreads) {
    ThreadPool pool(5);
    const ThreadPool::Limit limit(2);
    ThreadPool::Tally tally;
    std::mutex mutex;
    std::condition_variable arrived;
    std::set<std::thread::id> threads;
    std::vector<std::size_t> seen;
    std::atomic<int> innerRuns{0};
    const auto body = [&](std::size_t, std::size_t) {
        {
            // Each job's first pieces wait for a second thread, so a pool thread surely runs some.
            std::unique_lock lock(mutex);
            threads.insert(std::this_thread::get_id());
            arrived.notify_all();
            arrived.wait_for(lock, std::chrono::seconds(10), [&] { return threads.size() >= 2; });
            seen.push_back(pool.concurrency());
        }
        pool.parallelFor(8, [&](std::size_t, std::size_t) { innerRuns++; });
    };
    pool.parallelFor(16, body);
    EXPECT_EQ(threads.size(), 2u);
    threads.clear();
    auto started = pool.start(16, body);
    started.wait();
    EXPECT_EQ(threads.size(), 2u);
    EXPECT_EQ(seen, std::vector<std::size_t>(2 * 16, 2));
    EXPECT_EQ(innerRuns.load(), 2 * 16 * 8);
    EXPECT_EQ(tally.jobs(), 2u + 2 * 16);
    EXPECT_EQ(tally.mostAllowed(), 2u);
    EXPECT_EQ(tally.mostUsed(), 2u);
}

TEST(ThreadPoolTest, ThreadCountsFromTheEnvironmentVariable) {
    const struct {
        const char* text;
        std::optional<std::size_t> threads;
    } cases[] = {{"1", 1},
                 {"2", 2},
                 {"64", 64},
                 {"0", std::nullopt},
                 {"-2", std::nullopt},
                 {"", std::nullopt},
                 {"4x", std::nullopt},
                 {" 4", std::nullopt},
                 {"99999999999999999999", std::nullopt}};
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

// The shared pool's make: threads for every processor of the affinity (more when PARLO_THREADS asks for
// more), and PARLO_THREADS only as the count of a call that sets none, so a Limit may ask for more.
TEST(ThreadPoolTest, ThePoolTakesOneThreadPerProcessorOfTheAffinityAndItsDefaultFromTheEnvironment) {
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
    const struct {
        const char* variable;  // nothing: unset
        std::size_t defaultThreads, slots;
    } cases[] = {
        {nullptr, 2, 2}, {"1", 1, 2}, {"2", 2, 2}, {"3", 3, 3}, {"many", 2, 2}, {"0", 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable ? c.variable : "unset");
        if (c.variable) {
            setenv(ThreadPool::threadsVariable, c.variable, 1);
        } else {
            unsetenv(ThreadPool::threadsVariable);
        }
        EXPECT_EQ(ThreadPool::defaultConcurrency(), c.defaultThreads);
        const auto pool = ThreadPool::fromEnvironment();
        EXPECT_EQ(pool->slotCount(), c.slots);
        EXPECT_EQ(pool->defaultThreads(), c.defaultThreads);
        EXPECT_EQ(countedJob(*pool, 40).allowed, c.defaultThreads);
        const ThreadPool::Limit all(c.slots);
        EXPECT_EQ(countedJob(*pool, 40).allowed, c.slots) << "a caller may ask for more than the default";
    }
}

}  // namespace
}  // namespace platform::ml
