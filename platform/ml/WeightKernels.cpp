#include "platform/ml/WeightKernels.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "platform/ml/CpuFeatures.h"
#include "platform/ml/Half.h"
#include "platform/ml/WeightLoads.h"

namespace platform::ml::kernels {
namespace {

using weights::BFloat16;
using weights::element;
using weights::load16;
using weights::load8;

template <typename T>
float plainDot(const std::byte* row, const float* x, std::size_t begin, std::size_t n) {
    float sum = 0;
    for (std::size_t j = begin; j < n; ++j) sum += element(static_cast<const T*>(nullptr), row + j * sizeof(T)) * x[j];
    return sum;
}

template <typename T>
void plainRows(const std::byte* a, std::size_t rows, std::size_t n, const float* x, float* y) {
    for (std::size_t i = 0; i < rows; ++i) y[i] += plainDot<T>(a + i * n * sizeof(T), x, 0, n);
}

PARLO_AVX2 inline float sum8(__m256 v) {
    const __m128 pairs = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 twos = _mm_add_ps(pairs, _mm_movehl_ps(pairs, pairs));
    return _mm_cvtss_f32(_mm_add_ss(twos, _mm_shuffle_ps(twos, twos, 1)));
}

// Four rows at a time, so every load of x serves four weights; a row's tail past the last full vector
// is summed plainly.
template <typename T>
PARLO_AVX2 void avx2Rows(const std::byte* a, std::size_t rows, std::size_t n, const float* x, float* y) {
    constexpr T* tag = nullptr;
    const std::size_t stride = n * sizeof(T), full = n - n % 8;
    std::size_t i = 0;
    for (; i + 4 <= rows; i += 4) {
        const std::byte* r = a + i * stride;
        __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
        for (std::size_t j = 0; j < full; j += 8) {
            const __m256 xv = _mm256_loadu_ps(x + j);
            const std::size_t at = j * sizeof(T);
            s0 = _mm256_fmadd_ps(load8(tag, r + at), xv, s0);
            s1 = _mm256_fmadd_ps(load8(tag, r + stride + at), xv, s1);
            s2 = _mm256_fmadd_ps(load8(tag, r + 2 * stride + at), xv, s2);
            s3 = _mm256_fmadd_ps(load8(tag, r + 3 * stride + at), xv, s3);
        }
        y[i] += sum8(s0) + plainDot<T>(r, x, full, n);
        y[i + 1] += sum8(s1) + plainDot<T>(r + stride, x, full, n);
        y[i + 2] += sum8(s2) + plainDot<T>(r + 2 * stride, x, full, n);
        y[i + 3] += sum8(s3) + plainDot<T>(r + 3 * stride, x, full, n);
    }
    for (; i < rows; ++i) {
        const std::byte* r = a + i * stride;
        __m256 s = _mm256_setzero_ps();
        for (std::size_t j = 0; j < full; j += 8) {
            s = _mm256_fmadd_ps(load8(tag, r + j * sizeof(T)), _mm256_loadu_ps(x + j), s);
        }
        y[i] += sum8(s) + plainDot<T>(r, x, full, n);
    }
}

// One row at a time, so each thread streams one run of memory (the processor's prefetchers follow that
// best), with four sums in flight; x stays in the first-level cache.
template <typename T>
PARLO_AVX512 void avx512Rows(const std::byte* a, std::size_t rows, std::size_t n, const float* x, float* y) {
    constexpr T* tag = nullptr;
    constexpr std::size_t lanes = 16;
    const std::size_t stride = n * sizeof(T), full = n - n % lanes, unrolled = n - n % (4 * lanes);
    for (std::size_t i = 0; i < rows; ++i) {
        const std::byte* r = a + i * stride;
        __m512 s0 = _mm512_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
        std::size_t j = 0;
        for (; j < unrolled; j += 4 * lanes) {
            s0 = _mm512_fmadd_ps(load16(tag, r + j * sizeof(T)), _mm512_loadu_ps(x + j), s0);
            s1 = _mm512_fmadd_ps(load16(tag, r + (j + lanes) * sizeof(T)), _mm512_loadu_ps(x + j + lanes), s1);
            s2 = _mm512_fmadd_ps(load16(tag, r + (j + 2 * lanes) * sizeof(T)), _mm512_loadu_ps(x + j + 2 * lanes), s2);
            s3 = _mm512_fmadd_ps(load16(tag, r + (j + 3 * lanes) * sizeof(T)), _mm512_loadu_ps(x + j + 3 * lanes), s3);
        }
        for (; j < full; j += lanes) s0 = _mm512_fmadd_ps(load16(tag, r + j * sizeof(T)), _mm512_loadu_ps(x + j), s0);
        const __m512 sum = _mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3));
        y[i] += _mm512_reduce_add_ps(sum) + plainDot<T>(r, x, full, n);
    }
}

template <typename T>
void rowsWith(InstructionSet set, const std::byte* a, std::size_t rows, std::size_t n, const float* x, float* y) {
    switch (set) {
        case InstructionSet::avx512: return avx512Rows<T>(a, rows, n, x, y);
        case InstructionSet::avx2: return avx2Rows<T>(a, rows, n, x, y);
        case InstructionSet::plain: return plainRows<T>(a, rows, n, x, y);
    }
}

}  // namespace

void dotRows(InstructionSet set, DataType type, const void* a, std::size_t rows, std::size_t n, const float* x,
             float* y) {
    const auto* bytes = static_cast<const std::byte*>(a);
    switch (type) {
        case DataType::float16: return rowsWith<Half>(set, bytes, rows, n, x, y);
        case DataType::bfloat16: return rowsWith<BFloat16>(set, bytes, rows, n, x, y);
        case DataType::float32: return rowsWith<float>(set, bytes, rows, n, x, y);
        case DataType::int32: break;
    }
    throw std::invalid_argument("dotRows: weights must be float16, bfloat16 or float32");
}

void dotRows(DataType type, const void* a, std::size_t rows, std::size_t n, const float* x, float* y) {
    dotRows(bestInstructionSet(), type, a, rows, n, x, y);
}

void widen(DataType type, const void* source, std::size_t n, float* destination) {
    if (type == DataType::float16) {
        // Copied first when unaligned, so the conversions may read it as Half.
        if (reinterpret_cast<std::uintptr_t>(source) % alignof(Half) == 0) {
            return halfToFloat({static_cast<const Half*>(source), n}, {destination, n});
        }
        const auto* bytes = static_cast<const std::byte*>(source);
        for (std::size_t i = 0; i < n; ++i) destination[i] = element(static_cast<const Half*>(nullptr), bytes + 2 * i);
        return;
    }
    if (type == DataType::bfloat16) {
        const auto* bytes = static_cast<const std::byte*>(source);
        for (std::size_t i = 0; i < n; ++i) {
            destination[i] = element(static_cast<const BFloat16*>(nullptr), bytes + 2 * i);
        }
        return;
    }
    std::memcpy(destination, source, n * sizeof(float));
}

}  // namespace platform::ml::kernels
