#pragma once

#include <vector>

namespace platform::ml {

// The vector instructions this processor and its operating system support, read once from CPUID (the
// compilers' __builtin_cpu_supports does not know F16C in every version we build with).
struct CpuFeatures {
    bool avx = false;  // with the YMM state saved by the operating system
    bool avx2 = false;
    bool fma = false;
    bool f16c = false;
    bool avx512f = false;  // with the ZMM and mask state saved by the operating system
};

const CpuFeatures& cpuFeatures();

// The instruction sets the vector kernels are written for: AVX2 with FMA and F16C, and AVX-512 on top.
enum class InstructionSet { plain, avx2, avx512 };

// The best the processor offers, and every one it can run (plain first).
InstructionSet bestInstructionSet();
std::vector<InstructionSet> availableInstructionSets();

}  // namespace platform::ml
