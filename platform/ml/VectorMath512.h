#pragma once

// e^x, erf and GELU on sixteen floats at a time, for the AVX-512 kernels (the vector kernels' passes over
// arrays, and the panel product's stores). Callers run them only where the processor has AVX-512.

#include <immintrin.h>

#define PARLO_MATH512 __attribute__((target("avx512f,avx2,fma,f16c")))

namespace platform::ml::kernels::vector512 {

// e^x to about 2 ulp: x = n ln2 + r with |r| <= ln2 / 2, e^r by a degree-6 polynomial, the power of two
// applied by vscalefps, which also takes results below the smallest float to zero. Inputs below -110 give
// zero as well (-inf included, which would make a reduction NaN); above 88.7 the result is infinite.
PARLO_MATH512 inline __m512 exp(__m512 x) {
    x = _mm512_max_ps(x, _mm512_set1_ps(-110.0f));
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
    __m512 p = _mm512_set1_ps(1.9875691500e-4f);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
    p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
    return _mm512_scalef_ps(p, n);
}

// erf(x) by Abramowitz and Stegun 7.1.26 (absolute error below 1.5e-7), sign restored at the end. |x| is
// capped at 6, where erf is 1 in float, so that the reciprocal (an estimate and one Newton step, a
// fraction of a division's cost) never meets infinity.
PARLO_MATH512 inline __m512 erf(__m512 x) {
    const __m512i signBit = _mm512_set1_epi32(static_cast<int>(0x80000000u));
    const __m512i sign = _mm512_and_si512(_mm512_castps_si512(x), signBit);
    const __m512 a = _mm512_min_ps(_mm512_castsi512_ps(_mm512_andnot_si512(signBit, _mm512_castps_si512(x))),
                                   _mm512_set1_ps(6.0f));
    const __m512 d = _mm512_fmadd_ps(_mm512_set1_ps(0.3275911f), a, _mm512_set1_ps(1.0f));
    __m512 t = _mm512_rcp14_ps(d);
    t = _mm512_fmadd_ps(t, _mm512_fnmadd_ps(d, t, _mm512_set1_ps(1.0f)), t);
    __m512 p = _mm512_set1_ps(1.061405429f);
    p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-1.453152027f));
    p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(1.421413741f));
    p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-0.284496736f));
    p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(0.254829592f));
    p = _mm512_mul_ps(p, t);
    const __m512 y = _mm512_fnmadd_ps(p, exp(_mm512_sub_ps(_mm512_setzero_ps(), _mm512_mul_ps(a, a))),
                                      _mm512_set1_ps(1.0f));
    return _mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(y), sign));
}

// x * 0.5 * (1 + erf(x / sqrt(2))): the exact GELU, not the tanh form. NaN stays NaN.
PARLO_MATH512 inline __m512 gelu(__m512 x) {
    const __m512 e = erf(_mm512_mul_ps(x, _mm512_set1_ps(0.70710678118654752f)));
    return _mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(0.5f), x), _mm512_add_ps(_mm512_set1_ps(1.0f), e));
}

}  // namespace platform::ml::kernels::vector512
