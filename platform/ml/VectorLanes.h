#pragma once

// The lanes the vector kernels are written on: one struct per instruction set, with the same operations
// under the same names, so that each kernel's body is written once (VectorMath.inc, VectorKernelBodies.inc)
// and compiled for each set. An operation carries its set's target attribute; a body compiled for a set
// carries the same one, and runs only where the processor has that set.

#include <immintrin.h>

#include <cstddef>

#include "platform/ml/CpuFeatures.h"
#include "platform/ml/Half.h"
#include "platform/ml/WeightLoads.h"

namespace platform::ml::kernels {

// AVX2 with FMA and F16C: eight floats.
struct Avx2Lanes {
    using Floats = __m256;
    static constexpr InstructionSet set = InstructionSet::avx2;
    static constexpr std::size_t width = 8;
    // What a softmax adds its exponentials up in: float, however long the row (widening them to double
    // would cost this set half as much time again as the row itself).
    using Total = float;
    // Weight rows: one row at a time with eight sums in flight, 64 weights a pass as on AVX-512. Each thread
    // then streams one run of memory, which the prefetchers follow best: four rows at a time read a
    // decoding step's weights at two thirds of the speed.
    static constexpr std::size_t rowsPerPass = 1;
    static constexpr std::size_t sumsPerRow = 8;

    PARLO_AVX2 static Floats zero() { return _mm256_setzero_ps(); }
    PARLO_AVX2 static Floats broadcast(float value) { return _mm256_set1_ps(value); }
    PARLO_AVX2 static Floats load(const float* p) { return _mm256_loadu_ps(p); }
    PARLO_AVX2 static Floats load(const Half* p) {
        return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    // Elements of a weight type read in place (no alignment assumed), widened to float.
    template <typename T>
    PARLO_AVX2 static Floats loadStored(const std::byte* p) {
        return weights::load8(static_cast<const T*>(nullptr), p);
    }
    PARLO_AVX2 static void store(float* p, Floats v) { _mm256_storeu_ps(p, v); }

    PARLO_AVX2 static Floats add(Floats a, Floats b) { return _mm256_add_ps(a, b); }
    PARLO_AVX2 static Floats sub(Floats a, Floats b) { return _mm256_sub_ps(a, b); }
    PARLO_AVX2 static Floats mul(Floats a, Floats b) { return _mm256_mul_ps(a, b); }
    PARLO_AVX2 static Floats max(Floats a, Floats b) { return _mm256_max_ps(a, b); }
    // a * b + c and c - a * b, rounded once.
    PARLO_AVX2 static Floats fmadd(Floats a, Floats b, Floats c) { return _mm256_fmadd_ps(a, b, c); }
    PARLO_AVX2 static Floats fnmadd(Floats a, Floats b, Floats c) { return _mm256_fnmadd_ps(a, b, c); }
    PARLO_AVX2 static Floats roundToNearest(Floats x) {
        return _mm256_round_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    }
    // p * 2^n for a whole n, the power built in the exponent bits: zero where n is below the smallest
    // normal power (-126), infinite above the largest.
    PARLO_AVX2 static Floats timesPowerOfTwo(Floats p, Floats n) {
        const __m256 underflow = _mm256_cmp_ps(n, _mm256_set1_ps(-126.0f), _CMP_LT_OQ);
        const __m256i exponent = _mm256_cvtps_epi32(_mm256_min_ps(n, _mm256_set1_ps(128.0f)));
        const __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(exponent, _mm256_set1_epi32(127)), 23);
        return _mm256_andnot_ps(underflow, _mm256_mul_ps(p, _mm256_castsi256_ps(bits)));
    }
    PARLO_AVX2 static Floats reciprocal(Floats d) { return _mm256_div_ps(_mm256_set1_ps(1.0f), d); }
    // |x|, x's sign bit alone, and y with a sign bit set where `sign` has it.
    PARLO_AVX2 static Floats absolute(Floats x) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x); }
    PARLO_AVX2 static Floats signOf(Floats x) { return _mm256_and_ps(x, _mm256_set1_ps(-0.0f)); }
    PARLO_AVX2 static Floats withSign(Floats y, Floats sign) { return _mm256_or_ps(y, sign); }

    PARLO_AVX2 static float sum(Floats v) {
        const __m128 pairs = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        const __m128 twos = _mm_add_ps(pairs, _mm_movehl_ps(pairs, pairs));
        return _mm_cvtss_f32(_mm_add_ss(twos, _mm_shuffle_ps(twos, twos, 1)));
    }
    // Lane i: the sum of v[i]'s lanes, for `width` vectors.
    PARLO_AVX2 static Floats sums(const Floats* v) {
        // Pairs, then fours of each vector's lanes: lanes 0-3 of ab hold the sums of v[0..3]'s low halves,
        // lanes 4-7 those of their high halves; cd the same for v[4..7].
        const __m256 a = _mm256_hadd_ps(v[0], v[1]), b = _mm256_hadd_ps(v[2], v[3]);
        const __m256 c = _mm256_hadd_ps(v[4], v[5]), d = _mm256_hadd_ps(v[6], v[7]);
        const __m256 ab = _mm256_hadd_ps(a, b), cd = _mm256_hadd_ps(c, d);
        return _mm256_add_ps(_mm256_permute2f128_ps(ab, cd, 0x20), _mm256_permute2f128_ps(ab, cd, 0x31));
    }
    PARLO_AVX2 static float largest(Floats v) {
        const __m128 pairs = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        const __m128 twos = _mm_max_ps(pairs, _mm_movehl_ps(pairs, pairs));
        return _mm_cvtss_f32(_mm_max_ss(twos, _mm_shuffle_ps(twos, twos, 1)));
    }
};

// AVX-512: sixteen floats.
struct Avx512Lanes {
    using Floats = __m512;
    using Doubles = __m512d;
    static constexpr InstructionSet set = InstructionSet::avx512;
    static constexpr std::size_t width = 16;
    // What a softmax adds its exponentials up in: double, and the lanes' sums too over a row longer than
    // a few thousand (below).
    using Total = double;
    // Weight rows: one row at a time, so each thread streams one run of memory (the processor's
    // prefetchers follow that best), with four sums in flight; x stays in the first-level cache.
    static constexpr std::size_t rowsPerPass = 1;
    static constexpr std::size_t sumsPerRow = 4;

    PARLO_AVX512 static Floats zero() { return _mm512_setzero_ps(); }
    PARLO_AVX512 static Floats broadcast(float value) { return _mm512_set1_ps(value); }
    PARLO_AVX512 static Floats load(const float* p) { return _mm512_loadu_ps(p); }
    PARLO_AVX512 static Floats load(const Half* p) {
        return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    }
    template <typename T>
    PARLO_AVX512 static Floats loadStored(const std::byte* p) {
        return weights::load16(static_cast<const T*>(nullptr), p);
    }
    PARLO_AVX512 static void store(float* p, Floats v) { _mm512_storeu_ps(p, v); }

    PARLO_AVX512 static Floats add(Floats a, Floats b) { return _mm512_add_ps(a, b); }
    PARLO_AVX512 static Floats sub(Floats a, Floats b) { return _mm512_sub_ps(a, b); }
    PARLO_AVX512 static Floats mul(Floats a, Floats b) { return _mm512_mul_ps(a, b); }
    PARLO_AVX512 static Floats max(Floats a, Floats b) { return _mm512_max_ps(a, b); }
    PARLO_AVX512 static Floats fmadd(Floats a, Floats b, Floats c) { return _mm512_fmadd_ps(a, b, c); }
    PARLO_AVX512 static Floats fnmadd(Floats a, Floats b, Floats c) { return _mm512_fnmadd_ps(a, b, c); }
    PARLO_AVX512 static Floats roundToNearest(Floats x) {
        return _mm512_roundscale_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    }
    // vscalefps: p * 2^n rounded once, subnormal or zero below the smallest normal float.
    PARLO_AVX512 static Floats timesPowerOfTwo(Floats p, Floats n) { return _mm512_scalef_ps(p, n); }
    // An estimate and one Newton step: a fraction of a division's cost. d is capped at 2^100 first (NaN
    // included), as the step would make an infinite one NaN.
    PARLO_AVX512 static Floats reciprocal(Floats d) {
        d = _mm512_min_ps(d, _mm512_set1_ps(0x1p100f));
        const __m512 t = _mm512_rcp14_ps(d);
        return _mm512_fmadd_ps(t, _mm512_fnmadd_ps(d, t, _mm512_set1_ps(1.0f)), t);
    }
    // AVX-512F has no float bit operations: they go through the integer ones.
    PARLO_AVX512 static Floats absolute(Floats x) {
        return _mm512_castsi512_ps(_mm512_andnot_si512(signBit(), _mm512_castps_si512(x)));
    }
    PARLO_AVX512 static Floats signOf(Floats x) {
        return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(x), signBit()));
    }
    PARLO_AVX512 static Floats withSign(Floats y, Floats sign) {
        return _mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(y), _mm512_castps_si512(sign)));
    }

    PARLO_AVX512 static float sum(Floats v) { return _mm512_reduce_add_ps(v); }
    PARLO_AVX512 static float largest(Floats v) { return _mm512_reduce_max_ps(v); }
    // Lane i: the sum of v[i]'s lanes, for `width` vectors: each folded to eight lanes, then as on AVX2.
    PARLO_AVX512 static Floats sums(const Floats* v) {
        __m256 halves[16];
        for (int i = 0; i < 16; ++i) {
            halves[i] = _mm256_add_ps(_mm512_castps512_ps256(v[i]),
                                      _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v[i]), 1)));
        }
        const __m256 low = Avx2Lanes::sums(halves), high = Avx2Lanes::sums(halves + 8);
        return _mm512_castpd_ps(
            _mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(low)), _mm256_castps_pd(high), 1));
    }

    // Sums in double: the lower and the upper half of v widened into a sum each.
    PARLO_AVX512 static Doubles zeroDoubles() { return _mm512_setzero_pd(); }
    PARLO_AVX512 static void addWidened(Doubles& low, Doubles& high, Floats v) {
        low = _mm512_add_pd(low, _mm512_cvtps_pd(_mm512_castps512_ps256(v)));
        high = _mm512_add_pd(high, _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1))));
    }
    PARLO_AVX512 static double sum(Doubles v) { return _mm512_reduce_add_pd(v); }
    PARLO_AVX512 static Doubles add(Doubles a, Doubles b) { return _mm512_add_pd(a, b); }

private:
    PARLO_AVX512 static __m512i signBit() { return _mm512_set1_epi32(static_cast<int>(0x80000000u)); }
};

}  // namespace platform::ml::kernels
