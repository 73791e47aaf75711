/*
 * Runs the shared helpers from several threads at once and checks totals that would come out wrong
 * if an update were lost, doubled or torn. Most tests start their threads in an inner block, whose
 * end joins them, and check the results only after it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include "support/ConcurrentForEach.h"
#include "support/EarlyStopActor.h"
#include "support/Logging.h"
#include "support/PropertyLock.h"

namespace ferrox {
namespace {

constexpr int threadCount = 8;

TEST(PropertyLockConcurrencyTest, ConcurrentModificationsAreNeverLost) {
    PropertyLock<int> counter(0);
    PropertyLock<std::vector<int>> appended;
    {
        // The jthread destructors join at the end of this block, so the checks below see finished
        // work.
        std::vector<std::jthread> threads;
        for (int t = 0; t < threadCount; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 10000; ++i) {
                    counter.modify([](int& value) { ++value; });
                    // True for 100 of the 10000 rounds, which gives 800 entries over eight
                    // threads.
                    if (i % 100 == 0) appended.modify([&](std::vector<int>& v) { v.push_back(t); });
                    (void)counter.get();
                }
            });
        }
    }
    EXPECT_EQ(counter.get(), threadCount * 10000);
    EXPECT_EQ(appended.get().size(), static_cast<std::size_t>(threadCount * 100));
}

// Each replacement takes the value it returns out in the same step as it puts its own in, so every
// value stored comes back exactly once (or is the last one standing).
TEST(PropertyLockConcurrencyTest, ReplacementsHandBackEveryValueOnce) {
    constexpr int perThread = 20000;
    // Lies outside the values the threads store, which start at 0, so the initial value can be
    // recognised as well.
    PropertyLock<int> slot(-1);
    std::vector<std::vector<int>> returned(threadCount);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < threadCount; ++t) {
            threads.emplace_back([&, t] {
                // The stored numbers never overlap: thread 2 writes 40000 to 59999. Each thread
                // appends only to its own list, so those lists need no lock.
                for (int i = 0; i < perThread; ++i) returned[t].push_back(slot.replace(t * perThread + i));
            });
        }
    }
    // The value still in the slot was never handed back and has to be added by hand.
    std::vector<int> seen{slot.get()};
    for (const auto& values : returned) seen.insert(seen.end(), values.begin(), values.end());
    std::sort(seen.begin(), seen.end());
    // One more than the number of replacements, for the initial -1; sorted, the values must run
    // from -1 to 159999 without a gap.
    std::vector<int> expected(threadCount * perThread + 1);
    std::iota(expected.begin(), expected.end(), -1);
    EXPECT_EQ(seen, expected);
}

TEST(PropertyLockConcurrencyTest, CopyingAndEncodingWhileWritingIsSafe) {
    PropertyLock<std::string> text("start");
    std::atomic<bool> done{false};
    // Declared after text and done, so it is joined before either of them is destroyed.
    std::jthread writer([&] {
        // The two texts differ in length and the longer one needs heap storage, so a copy taken
        // without the lock could show a mixed or freed string.
        for (int i = 0; i < 20000; ++i) text.set(i % 2 ? "odd value that is long enough to allocate" : "even");
        done = true;
    });
    while (!done) {
        PropertyLock<std::string> copy = text;
        const nlohmann::json json = text;
        const auto value = copy.get();
        EXPECT_TRUE(value == "start" || value == "even" || value == "odd value that is long enough to allocate");
        EXPECT_TRUE(json.is_string());
    }
}

TEST(EarlyStopActorConcurrencyTest, EachRequestKeepsItsOwnFlag) {
    EarlyStopActor actor;
    // The test relies on each default-constructed UUID being different, so that no thread touches
    // another's flag.
    std::vector<UUID> ids(threadCount);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < threadCount; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 2000; ++i) {
                    actor.set(i % 2 == 0, ids[t]);
                    EXPECT_EQ(actor.get(ids[t]), i % 2 == 0);
                }
            });
        }
    }
    // The last round has i = 1999, which is odd, so false is the value left for every request.
    for (int t = 0; t < threadCount; ++t) EXPECT_EQ(actor.remove(ids[t]), std::optional<bool>(false));
}

TEST(LoggingConcurrencyTest, SwappingTheCallbackWhileThreadsLogIsSafe) {
    auto& logging = Logging::shared();
    // The logger is shared by the whole process, so its level is put back at the end.
    const auto previousLevel = logging.logLevel();
    logging.setLogLevel(Logging::LogLevel::debug);
    std::atomic<long> first{0}, second{0};
    // The callbacks refer to local counters and must be removed before this test returns.
    logging.setLoggingCallback([&](const std::string&) { ++first; });
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < threadCount; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < 2000; ++i) Logging::info("thread", t, "line", i);
            });
        }
        for (int swap = 0; swap < 200; ++swap) {
            if (swap % 2 == 0) logging.setLoggingCallback([&](const std::string&) { ++second; });
            else logging.setLoggingCallback([&](const std::string&) { ++first; });
            // The level moves only between info and debug. Both let info lines through, so the
            // total stays exact.
            logging.setLogLevel(swap % 3 == 0 ? Logging::LogLevel::info : Logging::LogLevel::debug);
        }
    }
    // Every line reached one of the two callbacks and none went to the system log.
    EXPECT_EQ(first + second, threadCount * 2000);
    logging.setLoggingCallback(nullptr);
    logging.setLogLevel(previousLevel);
}

TEST(ConcurrentForEachConcurrencyTest, RunsEveryIndexOnceWithinTheWorkerLimit) {
    struct Case {
        std::size_t count, workers;
    };
    // Covers no work at all, more workers than items, and zero workers, which still has to run
    // every index.
    for (const auto& c : {Case{0, 4}, Case{1, 8}, Case{1000, 1}, Case{1000, 8}, Case{5, 0}}) {
        std::vector<std::atomic<int>> runs(c.count);
        std::atomic<int> active{0}, peak{0};
        concurrentForEach(c.count, c.workers, [&](std::size_t i) {
            const int now = ++active;
            // Raises the peak to now unless another thread has already set it higher. A failed
            // exchange reloads seen, so the comparison is made again with the newer value.
            for (int seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
            }
            ++runs[i];
            --active;
        });
        for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(runs[i], 1) << i;
        EXPECT_LE(peak, static_cast<int>(std::max<std::size_t>(c.workers, 1)));
    }
}

// With four workers the number of started items depends on timing, so only the error is checked.
// With one worker it is exact: indices 0 to 3 start, which makes four.
TEST(ConcurrentForEachConcurrencyTest, FirstErrorIsRethrownAfterAllWorkersStop) {
    std::atomic<int> started{0};
    EXPECT_THROW(concurrentForEach(100, 4,
                                   [&](std::size_t i) {
                                       ++started;
                                       if (i == 3) throw std::runtime_error("index 3");
                                   }),
                 std::runtime_error);
    // With one worker nothing starts after the failing index.
    started = 0;
    EXPECT_THROW(concurrentForEach(100, 1,
                                   [&](std::size_t i) {
                                       ++started;
                                       if (i == 3) throw std::runtime_error("index 3");
                                   }),
                 std::runtime_error);
    EXPECT_EQ(started, 4);
}

}  // namespace
}  // namespace ferrox
