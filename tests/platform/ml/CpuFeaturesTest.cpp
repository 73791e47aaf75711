#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/ml/CpuFeatures.h"
#include "platform/ml/VectorKernels.h"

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

TEST(CpuFeaturesTest, KernelsVariableNamesTheSetsExactly) {
    const struct {
        const char* text;
        std::optional<InstructionSet> set;
    } cases[] = {{"plain", InstructionSet::plain}, {"avx2", InstructionSet::avx2}, {"avx512", InstructionSet::avx512},
                 {"AVX2", std::nullopt},           {"avx", std::nullopt},          {"", std::nullopt},
                 {"avx2 ", std::nullopt}};
    for (const auto& c : cases) {
        EXPECT_EQ(parseInstructionSet(c.text), c.set) << '"' << c.text << '"';
        if (c.set) {
            EXPECT_EQ(nameOf(*c.set), std::string(c.text));
        }
    }
}

// PARLO_KERNELS holds every kernel to a lower set than the processor offers (ctest runs this suite again
// with avx2 where the processor has AVX-512), and a higher one changes nothing.
TEST(CpuFeaturesTest, KernelsVariableHoldsTheKernelsToALowerSet) {
    const auto& cpu = cpuFeatures();
    InstructionSet offered = InstructionSet::plain;
    if (cpu.avx2 && cpu.fma && cpu.f16c) offered = cpu.avx512f ? InstructionSet::avx512 : InstructionSet::avx2;
    const char* value = std::getenv(kernelsVariable);
    const auto wanted = value == nullptr ? std::nullopt : parseInstructionSet(value);
    const InstructionSet expected = wanted ? std::min(*wanted, offered) : offered;
    EXPECT_EQ(bestInstructionSet(), expected) << (value == nullptr ? "unset" : value);
    EXPECT_EQ(availableInstructionSets().back(), expected);
    EXPECT_EQ(kernels::vector512::available(), expected == InstructionSet::avx512);
    EXPECT_EQ(kernels::vector::available(), expected != InstructionSet::plain);
}

}  // namespace
}  // namespace platform::ml
