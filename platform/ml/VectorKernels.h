#pragma once

#include <cstddef>

#include "platform/ml/DataType.h"
#include "platform/ml/Half.h"

// The kernels over arrays on AVX2 + FMA + F16C (namespace vector) and on AVX-512 (vector512), both
// compiled from one body (VectorKernelBodies.inc) and picked at run time: callers test available() first.
namespace platform::ml::kernels::vector {
#include "platform/ml/VectorKernelDeclarations.inc"
}  // namespace platform::ml::kernels::vector

namespace platform::ml::kernels::vector512 {
#include "platform/ml/VectorKernelDeclarations.inc"
}  // namespace platform::ml::kernels::vector512
