#include "platform/ml/VectorKernels.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <type_traits>

#include "platform/ml/CpuFeatures.h"
#include "platform/ml/VectorMath.h"

// GCC 12 takes the deliberately undefined inputs of its own AVX-512 intrinsics (_mm512_undefined_ps) for
// uninitialised values.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace platform::ml::kernels::vector {
#define PARLO_LANES PARLO_AVX2
#include "platform/ml/VectorKernelBodies.inc"
#undef PARLO_LANES
}  // namespace platform::ml::kernels::vector

namespace platform::ml::kernels::vector512 {
#define PARLO_LANES PARLO_AVX512
#include "platform/ml/VectorKernelBodies.inc"
#undef PARLO_LANES
}  // namespace platform::ml::kernels::vector512
