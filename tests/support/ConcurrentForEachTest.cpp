#include <gtest/gtest.h>

#include <sched.h>

#include <thread>

#include "support/ConcurrentForEach.h"

namespace ferrox {
namespace {

TEST(ConcurrencyUtilitiesTest, ActiveProcessorCountFollowsTheAffinityMask) {
    const int all = ConcurrencyUtilities::activeProcessorCount();
    EXPECT_GE(all, 1);
    cpu_set_t original;
    ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
    int firstCpu = 0;
    while (!CPU_ISSET(firstCpu, &original)) ++firstCpu;
    // Pin a fresh thread to one processor: the count read on it follows at once.
    std::jthread pinned([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(firstCpu, &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        EXPECT_EQ(ConcurrencyUtilities::activeProcessorCount(), 1);
    });
    pinned.join();
    EXPECT_EQ(ConcurrencyUtilities::activeProcessorCount(), all);
}

}  // namespace
}  // namespace ferrox
