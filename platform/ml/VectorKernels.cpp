#include "platform/ml/VectorKernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "platform/ml/CpuFeatures.h"
#include "platform/ml/VectorMath512.h"

// GCC 12 takes the deliberately undefined inputs of its own AVX-512 intrinsics (_mm512_undefined_ps) for
// uninitialised values.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#define PARLO_VECTOR __attribute__((target("avx2,fma,f16c")))

namespace platform::ml::kernels::vector {
namespace {

PARLO_VECTOR inline float horizontalSum(__m256 v) {
    const __m128 pairs = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 twos = _mm_add_ps(pairs, _mm_movehl_ps(pairs, pairs));
    return _mm_cvtss_f32(_mm_add_ss(twos, _mm_shuffle_ps(twos, twos, 1)));
}

PARLO_VECTOR inline float horizontalMax(__m256 v) {
    const __m128 pairs = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 twos = _mm_max_ps(pairs, _mm_movehl_ps(pairs, pairs));
    return _mm_cvtss_f32(_mm_max_ss(twos, _mm_shuffle_ps(twos, twos, 1)));
}

PARLO_VECTOR inline __m256 loadHalves(const Half* source) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source)));
}

// e^x to about 2 ulp: x = n ln2 + r with |r| <= ln2 / 2, e^r by a degree-6 polynomial, 2^n put into
// the exponent bits. Below -87.3 the result is 0, above 88.7 it saturates.
PARLO_VECTOR inline __m256 exp(__m256 x) {
    const __m256 underflow = _mm256_cmp_ps(x, _mm256_set1_ps(-87.3f), _CMP_LT_OQ);
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.3f)), _mm256_set1_ps(88.7f));
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
    __m256 p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
    p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
    const __m256i exponent = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_andnot_ps(underflow, _mm256_mul_ps(p, _mm256_castsi256_ps(exponent)));
}

// erf(x) by Abramowitz and Stegun 7.1.26 (absolute error below 1.5e-7), sign restored at the end.
PARLO_VECTOR inline __m256 erf(__m256 x) {
    const __m256 signBit = _mm256_set1_ps(-0.0f);
    const __m256 sign = _mm256_and_ps(x, signBit);
    const __m256 a = _mm256_andnot_ps(signBit, x);
    const __m256 t = _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_fmadd_ps(_mm256_set1_ps(0.3275911f), a,
                                                                         _mm256_set1_ps(1.0f)));
    __m256 p = _mm256_set1_ps(1.061405429f);
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.453152027f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.421413741f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.284496736f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.254829592f));
    p = _mm256_mul_ps(p, t);
    const __m256 y = _mm256_fnmadd_ps(p, exp(_mm256_sub_ps(_mm256_setzero_ps(), _mm256_mul_ps(a, a))),
                                      _mm256_set1_ps(1.0f));
    return _mm256_or_ps(y, sign);
}

}  // namespace

bool available() { return bestInstructionSet() != InstructionSet::plain; }

PARLO_VECTOR float dot(const float* a, const float* b, std::size_t n) {
    __m256 sum0 = _mm256_setzero_ps(), sum1 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        sum0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), sum0);
        sum1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), sum1);
    }
    float sum = horizontalSum(_mm256_add_ps(sum0, sum1));
    for (; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

PARLO_VECTOR float dotHalf(const Half* a, const float* b, std::size_t n) {
    __m256 sum0 = _mm256_setzero_ps(), sum1 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        sum0 = _mm256_fmadd_ps(loadHalves(a + i), _mm256_loadu_ps(b + i), sum0);
        sum1 = _mm256_fmadd_ps(loadHalves(a + i + 8), _mm256_loadu_ps(b + i + 8), sum1);
    }
    float sum = horizontalSum(_mm256_add_ps(sum0, sum1));
    for (; i < n; ++i) sum += a[i].toFloat() * b[i];
    return sum;
}

PARLO_VECTOR void axpy(float alpha, const float* x, float* y, std::size_t n) {
    const __m256 scale = _mm256_set1_ps(alpha);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(scale, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    }
    for (; i < n; ++i) y[i] += alpha * x[i];
}

PARLO_VECTOR void axpyHalf(float alpha, const Half* x, float* y, std::size_t n) {
    const __m256 scale = _mm256_set1_ps(alpha);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(scale, loadHalves(x + i), _mm256_loadu_ps(y + i)));
    }
    for (; i < n; ++i) y[i] += alpha * x[i].toFloat();
}

PARLO_VECTOR void add(const float* x, float* y, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_add_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    for (; i < n; ++i) y[i] += x[i];
}

PARLO_VECTOR void gelu(float* values, std::size_t n) {
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256 invSqrt2 = _mm256_set1_ps(0.70710678118654752f);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 x = _mm256_loadu_ps(values + i);
        const __m256 e = erf(_mm256_mul_ps(x, invSqrt2));
        _mm256_storeu_ps(values + i, _mm256_mul_ps(_mm256_mul_ps(half, x), _mm256_add_ps(_mm256_set1_ps(1.0f), e)));
    }
    for (; i < n; ++i) values[i] = 0.5f * values[i] * (1.0f + std::erf(values[i] * 0.70710678118654752f));
}

PARLO_VECTOR void softmax(float* values, std::size_t n) {
    if (n == 0) return;
    __m256 largest8 = _mm256_set1_ps(values[0]);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) largest8 = _mm256_max_ps(largest8, _mm256_loadu_ps(values + i));
    float largest = horizontalMax(largest8);
    for (; i < n; ++i) largest = std::max(largest, values[i]);

    const __m256 shift = _mm256_set1_ps(largest);
    __m256 sum8 = _mm256_setzero_ps();
    for (i = 0; i + 8 <= n; i += 8) {
        const __m256 e = exp(_mm256_sub_ps(_mm256_loadu_ps(values + i), shift));
        _mm256_storeu_ps(values + i, e);
        sum8 = _mm256_add_ps(sum8, e);
    }
    float sum = horizontalSum(sum8);
    for (; i < n; ++i) {
        values[i] = std::exp(values[i] - largest);
        sum += values[i];
    }
    const __m256 scale = _mm256_set1_ps(1.0f / sum);
    for (i = 0; i + 8 <= n; i += 8) _mm256_storeu_ps(values + i, _mm256_mul_ps(_mm256_loadu_ps(values + i), scale));
    for (; i < n; ++i) values[i] *= 1.0f / sum;
}

}  // namespace platform::ml::kernels::vector

#define PARLO_VECTOR512 __attribute__((target("avx512f,avx2,fma,f16c")))

namespace platform::ml::kernels::vector512 {
namespace {

PARLO_VECTOR512 inline __m512 loadHalves(const Half* source) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(source)));
}

}  // namespace

bool available() { return bestInstructionSet() == InstructionSet::avx512; }

PARLO_VECTOR512 float dotHalf(const Half* a, const float* b, std::size_t n) {
    __m512 sum0 = _mm512_setzero_ps(), sum1 = _mm512_setzero_ps();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        sum0 = _mm512_fmadd_ps(loadHalves(a + i), _mm512_loadu_ps(b + i), sum0);
        sum1 = _mm512_fmadd_ps(loadHalves(a + i + 16), _mm512_loadu_ps(b + i + 16), sum1);
    }
    if (i + 16 <= n) {
        sum0 = _mm512_fmadd_ps(loadHalves(a + i), _mm512_loadu_ps(b + i), sum0);
        i += 16;
    }
    float sum = _mm512_reduce_add_ps(_mm512_add_ps(sum0, sum1));
    for (; i < n; ++i) sum += a[i].toFloat() * b[i];
    return sum;
}

PARLO_VECTOR512 void axpyHalf(float alpha, const Half* x, float* y, std::size_t n) {
    const __m512 scale = _mm512_set1_ps(alpha);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        _mm512_storeu_ps(y + i, _mm512_fmadd_ps(scale, loadHalves(x + i), _mm512_loadu_ps(y + i)));
    }
    for (; i < n; ++i) y[i] += alpha * x[i].toFloat();
}

PARLO_VECTOR512 void gelu(float* values, std::size_t n) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(values + i, gelu(_mm512_loadu_ps(values + i)));
    if (i < n) vector::gelu(values + i, n - i);
}

PARLO_VECTOR512 float exponentials(float* values, std::size_t n) {
    if (n == 0) return 0.0f;
    __m512 largest16 = _mm512_set1_ps(values[0]);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) largest16 = _mm512_max_ps(largest16, _mm512_loadu_ps(values + i));
    float largest = _mm512_reduce_max_ps(largest16);
    for (; i < n; ++i) largest = std::max(largest, values[i]);

    // A vocabulary's worth of small terms added in float drifts by a part in a thousand, so long rows are
    // summed in double; a row of attention scores (16 lanes of at most a few hundred terms) is exact
    // enough in float, and the conversions would cost a fifth of its time.
    constexpr std::size_t floatSumLength = 4096;
    const __m512 shift = _mm512_set1_ps(largest);
    double sum = 0;
    i = 0;
    if (n <= floatSumLength) {
        __m512 sum16 = _mm512_setzero_ps();
        for (; i + 16 <= n; i += 16) {
            const __m512 e = exp(_mm512_sub_ps(_mm512_loadu_ps(values + i), shift));
            _mm512_storeu_ps(values + i, e);
            sum16 = _mm512_add_ps(sum16, e);
        }
        sum = _mm512_reduce_add_ps(sum16);
    } else {
        __m512d sumLow = _mm512_setzero_pd(), sumHigh = _mm512_setzero_pd();
        for (; i + 16 <= n; i += 16) {
            const __m512 e = exp(_mm512_sub_ps(_mm512_loadu_ps(values + i), shift));
            _mm512_storeu_ps(values + i, e);
            sumLow = _mm512_add_pd(sumLow, _mm512_cvtps_pd(_mm512_castps512_ps256(e)));
            sumHigh = _mm512_add_pd(
                sumHigh, _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(e), 1))));
        }
        sum = _mm512_reduce_add_pd(_mm512_add_pd(sumLow, sumHigh));
    }
    for (; i < n; ++i) {
        values[i] = std::exp(values[i] - largest);
        sum += values[i];
    }
    return static_cast<float>(1.0 / sum);
}

PARLO_VECTOR512 void softmax(float* values, std::size_t n) {
    const float inverse = exponentials(values, n);
    const __m512 scale = _mm512_set1_ps(inverse);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(values + i, _mm512_mul_ps(_mm512_loadu_ps(values + i), scale));
    for (; i < n; ++i) values[i] *= inverse;
}

}  // namespace platform::ml::kernels::vector512
