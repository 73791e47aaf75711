#pragma once

#include <cstddef>

// Raw kernels on pointers: the only code that knows about OpenBLAS or SIMD. Matrices are row-major.
namespace platform::ml::kernels {

enum class Transpose { no, yes };

// C[m x n] = alpha * op(A)[m x k] * op(B)[k x n] + beta * C, with leading dimensions lda, ldb, ldc.
void gemm(Transpose transA, Transpose transB, std::size_t m, std::size_t n, std::size_t k, float alpha, const float* a,
          std::size_t lda, const float* b, std::size_t ldb, float beta, float* c, std::size_t ldc);

// out[i] = re[i]^2 + im[i]^2
void squaredMagnitude(const float* re, const float* im, float* out, std::size_t n);

// values[i] = log10(max(values[i], floor)); returns the largest result.
float log10WithFloor(float* values, std::size_t n, float floor);

// values[i] = (max(values[i], low) + shift) * scale
void clampShiftScale(float* values, std::size_t n, float low, float shift, float scale);

}  // namespace platform::ml::kernels
