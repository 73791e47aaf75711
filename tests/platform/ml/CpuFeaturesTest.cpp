#include <gtest/gtest.h>

#include "platform/ml/CpuFeatures.h"

namespace platform::ml {
namespace {

// GCC's own detection (which also checks that the system saves the AVX registers) is the reference: the
// vector kernels must run exactly where it says they can.
TEST(CpuFeaturesTest, AgreesWithTheCompilersDetection) {
    __builtin_cpu_init();
    const auto& cpu = cpuFeatures();
    EXPECT_EQ(cpu.avx, static_cast<bool>(__builtin_cpu_supports("avx")));
    EXPECT_EQ(cpu.avx2, static_cast<bool>(__builtin_cpu_supports("avx2")));
    EXPECT_EQ(cpu.fma, static_cast<bool>(__builtin_cpu_supports("fma")));
#if !defined(__clang__)  // clang's builtin (which clang-tidy reads this with) does not know f16c
    EXPECT_EQ(cpu.f16c, static_cast<bool>(__builtin_cpu_supports("f16c")));
#endif
    EXPECT_EQ(cpu.avx512f, static_cast<bool>(__builtin_cpu_supports("avx512f")));
}

}  // namespace
}  // namespace platform::ml
