#pragma once

// Reads of weight elements in the types their files store them in, for the kernels that widen them as
// they go: one element at a time (no assumption about alignment) or a vector of them.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/ml/Half.h"

// GCC 12 takes the deliberately undefined inputs of its own AVX-512 conversion and extraction intrinsics
// (_mm512_undefined_ps) for uninitialised values.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define PARLO_AVX2 __attribute__((target("avx2,fma,f16c")))
#define PARLO_AVX512 __attribute__((target("avx512f,avx2,fma,f16c")))

namespace platform::ml::kernels::weights {

// bfloat16 is the top half of a float: widening is a shift.
struct BFloat16 {
    std::uint16_t bits;
};

// Element reads that make no assumption about alignment: weights are read in place from the file, and
// a tensor's offset there need not be a multiple of its element size.
inline float element(const Half*, const std::byte* bytes) {
    std::uint16_t bits = 0;
    std::memcpy(&bits, bytes, sizeof bits);
    return Half::fromBits(bits).toFloat();
}
inline float element(const BFloat16*, const std::byte* bytes) {
    std::uint16_t bits = 0;
    std::memcpy(&bits, bytes, sizeof bits);
    const std::uint32_t widened = std::uint32_t{bits} << 16;
    float value = 0;
    std::memcpy(&value, &widened, sizeof value);
    return value;
}
inline float element(const float*, const std::byte* bytes) {
    float value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// The sum of row[j] * x[j] for j in begin ..< n, one element at a time: the tails the vector kernels
// leave, and the plain kernels.
template <typename T>
float plainDot(const std::byte* row, const float* x, std::size_t begin, std::size_t n) {
    float sum = 0;
    for (std::size_t j = begin; j < n; ++j) sum += element(static_cast<const T*>(nullptr), row + j * sizeof(T)) * x[j];
    return sum;
}

// Eight or sixteen consecutive elements as floats.
PARLO_AVX2 inline __m256 load8(const Half*, const std::byte* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
PARLO_AVX2 inline __m256 load8(const BFloat16*, const std::byte* p) {
    const __m256i widened = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    return _mm256_castsi256_ps(_mm256_slli_epi32(widened, 16));
}
PARLO_AVX2 inline __m256 load8(const float*, const std::byte* p) {
    return _mm256_loadu_ps(reinterpret_cast<const float*>(p));
}
PARLO_AVX512 inline __m512 load16(const Half*, const std::byte* p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
PARLO_AVX512 inline __m512 load16(const BFloat16*, const std::byte* p) {
    const __m512i widened = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    return _mm512_castsi512_ps(_mm512_slli_epi32(widened, 16));
}
PARLO_AVX512 inline __m512 load16(const float*, const std::byte* p) {
    return _mm512_loadu_ps(reinterpret_cast<const float*>(p));
}

}  // namespace platform::ml::kernels::weights
