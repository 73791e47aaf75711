/*
 * Works out once which vector extensions can be used here and maps them to one of three ordered
 * kernel sets. CPUID gives what the processor has and XCR0 what the operating system saves; a
 * feature counts only when both agree. The offered set follows from that alone, and the best set
 * is the offered one, possibly lowered by the environment variable. Both results sit in
 * function-local statics, so changing the variable after the first call has no effect.
 */
#include "platform/ml/CpuFeatures.h"

#include <cpuid.h>

#include <cstdint>
#include <cstdlib>

namespace platform::ml {
namespace {

CpuFeatures detect() {
    CpuFeatures features;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return features;
    const bool osxsave = (ecx & bit_OSXSAVE) != 0;
    if (!osxsave || (ecx & bit_AVX) == 0) return features;
    // XCR0 bits 1 and 2: the operating system saves the SSE and AVX registers on a context switch.
    std::uint32_t xcr0Low = 0, xcr0High = 0;
    // xgetbv raises an invalid-opcode fault unless OSXSAVE is set, so the test above must come
    // first.
    __asm__("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
    if ((xcr0Low & 0x6) != 0x6) return features;
    features.avx = true;
    features.fma = (ecx & bit_FMA) != 0;
    features.f16c = (ecx & bit_F16C) != 0;
    // This call overwrites ecx, so FMA and F16C have to be read before it. It returns 0 when leaf
    // 7 does not exist, which leaves avx2 and avx512f false.
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
        features.avx2 = (ebx & bit_AVX2) != 0;
        // XCR0 bits 5 to 7: the mask registers and both halves of the ZMM registers.
        features.avx512f = (ebx & bit_AVX512F) != 0 && (xcr0Low & 0xE0) == 0xE0;
    }
    return features;
}

}  // namespace

const CpuFeatures& cpuFeatures() {
    static const CpuFeatures features = detect();
    return features;
}

std::optional<InstructionSet> parseInstructionSet(std::string_view text) {
    for (const auto set : {InstructionSet::plain, InstructionSet::avx2, InstructionSet::avx512}) {
        if (text == nameOf(set)) return set;
    }
    return std::nullopt;
}

const char* nameOf(InstructionSet set) {
    switch (set) {
        case InstructionSet::avx512: return "avx512";
        case InstructionSet::avx2: return "avx2";
        case InstructionSet::plain: break;
    }
    return "plain";
}

InstructionSet offeredInstructionSet() {
    const auto& cpu = cpuFeatures();
    // AVX2 without FMA or F16C counts as plain, even if AVX-512F is reported.
    if (!(cpu.avx2 && cpu.fma && cpu.f16c)) return InstructionSet::plain;
    return cpu.avx512f ? InstructionSet::avx512 : InstructionSet::avx2;
}

InstructionSet bestInstructionSet() {
    static const InstructionSet best = [] {
        const InstructionSet offered = offeredInstructionSet();
        const char* wanted = std::getenv(kernelsVariable);
        // An unset variable and an unknown name both end as nullopt, which selects the offered
        // set.
        const auto held = wanted == nullptr ? std::nullopt : parseInstructionSet(wanted);
        // The sets are ordered plain < avx2 < avx512: a value can lower the set, never raise it.
        return held && *held < offered ? *held : offered;
    }();
    return best;
}

std::vector<InstructionSet> availableInstructionSets() {
    std::vector<InstructionSet> sets{InstructionSet::plain};
    if (bestInstructionSet() != InstructionSet::plain) sets.push_back(InstructionSet::avx2);
    if (bestInstructionSet() == InstructionSet::avx512) sets.push_back(InstructionSet::avx512);
    return sets;
}

}  // namespace platform::ml
