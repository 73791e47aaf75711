#pragma once

#include <cstddef>
#include <vector>

#include "platform/ml/CpuFeatures.h"
#include "platform/ml/DataType.h"

// Products with weights kept in the type their file stores them in (float16, bfloat16 or float32): the
// values are widened to float in registers as they stream past, so a product reads two bytes per 16-bit
// weight. bfloat16 is widened exactly by a shift; the processors' bfloat16 dot products would round the
// activations to bfloat16 too, so they are not used.
// The instruction set is picked at run time; the plain form runs anywhere.
namespace platform::ml::kernels {

// y[i] += sum over j of A[i][j] * x[j], for `rows` rows of n elements of `type` (a float type)
// starting at `a`, one row after another.
void dotRows(DataType type, const void* a, std::size_t rows, std::size_t n, const float* x, float* y);
void dotRows(InstructionSet set, DataType type, const void* a, std::size_t rows, std::size_t n, const float* x,
             float* y);

// destination[i] = source[i] as float, for n elements of `type`.
void widen(DataType type, const void* source, std::size_t n, float* destination);

}  // namespace platform::ml::kernels
