#pragma once

// e^x, erf and GELU on a vector of floats, for the vector kernels' passes over arrays and the panel
// product's stores: vector::exp(__m256) and the others on AVX2 + FMA + F16C, vector512::exp(__m512) and
// the others on AVX-512, from one body (VectorMath.inc). Callers run a set's forms only where the
// processor has that set.

#include "platform/ml/VectorLanes.h"

namespace platform::ml::kernels::vector {
using Lanes = Avx2Lanes;
#define PARLO_LANES PARLO_AVX2
#include "platform/ml/VectorMath.inc"
#undef PARLO_LANES
}  // namespace platform::ml::kernels::vector

namespace platform::ml::kernels::vector512 {
using Lanes = Avx512Lanes;
#define PARLO_LANES PARLO_AVX512
#include "platform/ml/VectorMath.inc"
#undef PARLO_LANES
}  // namespace platform::ml::kernels::vector512
