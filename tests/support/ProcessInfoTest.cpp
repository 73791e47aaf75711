/*
 * Compares ProcessInfo with direct system queries made under the same sysctl names.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/sys/SystemInfo.h"
#include "support/ProcessInfo.h"

namespace ferrox {
namespace {

TEST(ProcessInfoTest, ProcessInfoValuesAreReadOnceAndMatchTheSystem) {
    EXPECT_EQ(ProcessInfo::hwModel(), platform::sys::sysctlString("hw.model"));
    // Equal addresses show that both calls return the same stored string and not a fresh copy.
    EXPECT_EQ(&ProcessInfo::hwModel(), &ProcessInfo::hwModel());
    EXPECT_EQ(ProcessInfo::threads(), platform::sys::sysctlString("machdep.cpu.thread_count"));
    EXPECT_FALSE(ProcessInfo::threads().empty());
    EXPECT_GE(std::stoi(ProcessInfo::threads()), 1);
    EXPECT_GE(std::stoi(ProcessInfo::cores()), 1);
    // An unknown name gives an empty string, not an exception.
    EXPECT_EQ(ProcessInfo::stringFromSysctl("kern.no.such.value"), "");
}

}  // namespace
}  // namespace ferrox
