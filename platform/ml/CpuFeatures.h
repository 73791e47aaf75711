#pragma once

namespace platform::ml {

// The vector instructions this processor and its operating system support, read once from CPUID (the
// compilers' __builtin_cpu_supports does not know F16C in every version we build with).
struct CpuFeatures {
    bool avx = false;   // with the YMM state saved by the operating system
    bool avx2 = false;
    bool fma = false;
    bool f16c = false;
    bool avx512f = false;  // with the ZMM and mask state saved by the operating system
};

const CpuFeatures& cpuFeatures();

}  // namespace platform::ml
