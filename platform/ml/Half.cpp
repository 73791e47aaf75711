/*
 * Converts between float and binary16, one value at a time with integer bit operations or eight at
 * a time with F16C. The bulk functions choose the path at run time and stop at the shorter span.
 * The vector loops hand their last few elements to the scalar code, so both paths must round
 * alike.
 */
#include "platform/ml/Half.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>

#include "platform/ml/CpuFeatures.h"

namespace platform::ml {
namespace {

// AVX is tested as well because the conversions use YMM registers.
bool cpuHasF16C() { return cpuFeatures().f16c && cpuFeatures().avx; }

// The target attribute lets the compiler emit these instructions in this function alone; calling
// it without the cpuHasF16C() check could hit an illegal instruction.
__attribute__((target("avx,f16c"))) void halfToFloatF16C(const Half* source, float* destination, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
        _mm256_storeu_ps(destination + i, _mm256_cvtph_ps(h));
    }
    for (; i < n; ++i) destination[i] = source[i].toFloat();
}

__attribute__((target("avx,f16c"))) void floatToHalfF16C(const float* source, Half* destination, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // The rounding mode is given explicitly, so the thread's current MXCSR rounding setting
        // does not affect the result.
        const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(source + i), _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), h);
    }
    for (; i < n; ++i) destination[i] = Half(source[i]);
}

}  // namespace

std::uint16_t Half::fromFloatBits(float value) {
    std::uint32_t x = std::bit_cast<std::uint32_t>(value);
    const std::uint32_t sign = (x >> 16) & 0x8000u;
    x &= 0x7FFFFFFFu;
    if (x >= 0x7F800000u) {  // infinity, or NaN kept quiet with the top payload bits
        // 0x7E00 sets the quiet bit along with the exponent, so a NaN whose top payload bits are
        // zero cannot turn into infinity.
        return static_cast<std::uint16_t>(sign | (x > 0x7F800000u ? 0x7E00u | ((x >> 13) & 0x3FFu) : 0x7C00u));
    }
    if (x >= 0x477FF000u) return static_cast<std::uint16_t>(sign | 0x7C00u);  // 65520 and up round to infinity
    if (x < 0x38800000u) {
        // Below the smallest normal half: adding 0.5 lines the half's subnormal step up with the float's last
        // mantissa bit, so the float addition does the ties-to-even rounding.
        const float shifted = std::bit_cast<float>(x) + 0.5f;
        // 0x3F000000 is the bit pattern of 0.5, so the difference counts steps of 2^-24. For 2^-24
        // the sum is 0x3F000001 and the result 1; 2^-25 is a tie and gives 0. Rounding up to 0x400
        // correctly yields the smallest normal half.
        return static_cast<std::uint16_t>(sign | (std::bit_cast<std::uint32_t>(shifted) - 0x3F000000u));
    }
    // Read before the addition below changes the bits. For 1.0, 0x3F800000 becomes 0x07800FFF
    // after it, and the shift by 13 gives 0x3C00. A carry out of the mantissa moves into the
    // exponent, which is the right rounding.
    const std::uint32_t odd = (x >> 13) & 1u;
    x += 0xC8000FFFu;  // re-bias the exponent (127 -> 15) and add just under half an ulp
    x += odd;          // ties go to the even mantissa
    return static_cast<std::uint16_t>(sign | (x >> 13));
}

float Half::toFloat() const {
    const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
    const std::uint32_t exponent = (bits >> 10) & 0x1Fu;
    const std::uint32_t mantissa = bits & 0x3FFu;
    if (exponent == 0) {
        // Covers zero and the subnormals, which have no implicit leading one: the value is
        // mantissa x 2^-24, exact in float. Negating the magnitude keeps the sign of -0.
        const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
        return sign ? -magnitude : magnitude;
    }
    if (exponent == 31) return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));
    // 112 is the difference of the biases, 127 - 15: 0x3C00 has exponent 15, which becomes 127, so
    // the result is 1.0.
    return std::bit_cast<float>(sign | ((exponent + 112u) << 23) | (mantissa << 13));
}

void halfToFloatScalar(std::span<const Half> source, std::span<float> destination) {
    const std::size_t n = std::min(source.size(), destination.size());
    for (std::size_t i = 0; i < n; ++i) destination[i] = source[i].toFloat();
}

void floatToHalfScalar(std::span<const float> source, std::span<Half> destination) {
    const std::size_t n = std::min(source.size(), destination.size());
    for (std::size_t i = 0; i < n; ++i) destination[i] = Half(source[i]);
}

void halfToFloat(std::span<const Half> source, std::span<float> destination) {
    if (!cpuHasF16C()) return halfToFloatScalar(source, destination);
    halfToFloatF16C(source.data(), destination.data(), std::min(source.size(), destination.size()));
}

void floatToHalf(std::span<const float> source, std::span<Half> destination) {
    if (!cpuHasF16C()) return floatToHalfScalar(source, destination);
    floatToHalfF16C(source.data(), destination.data(), std::min(source.size(), destination.size()));
}

}  // namespace platform::ml
