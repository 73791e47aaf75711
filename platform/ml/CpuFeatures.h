#pragma once

#include <optional>
#include <string_view>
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

// PARLO_KERNELS=avx2 (or plain) holds the kernels to that set on a processor that offers more, so that one
// machine can run, time and test every path; read once. Any other value changes nothing.
constexpr const char* kernelsVariable = "PARLO_KERNELS";
// The set a PARLO_KERNELS value names; nothing for a value that names none.
std::optional<InstructionSet> parseInstructionSet(std::string_view text);
const char* nameOf(InstructionSet set);

// The best set the processor offers, whatever PARLO_KERNELS says.
InstructionSet offeredInstructionSet();
// The best the processor offers (held to PARLO_KERNELS), and every one it can run up to that (plain first).
InstructionSet bestInstructionSet();
std::vector<InstructionSet> availableInstructionSets();

}  // namespace platform::ml
