#pragma once

#include <cstddef>

#include "platform/ml/Half.h"

// Raw kernels on pointers: the only code that knows about OpenBLAS or SIMD. Matrices are row-major.
// Every kernel here runs on the calling thread; ParallelKernels spreads the large ones over the pool.
namespace platform::ml::kernels {

enum class Transpose { no, yes };

// C[m x n] = alpha * op(A)[m x k] * op(B)[k x n] + beta * C, with leading dimensions lda, ldb, ldc.
// OpenBLAS is kept to one thread of its own: all parallel work goes through the ThreadPool.
void gemm(Transpose transA, Transpose transB, std::size_t m, std::size_t n, std::size_t k, float alpha, const float* a,
          std::size_t lda, const float* b, std::size_t ldb, float beta, float* c, std::size_t ldc);

// out[i] = re[i]^2 + im[i]^2
void squaredMagnitude(const float* re, const float* im, float* out, std::size_t n);

// values[i] = log10(max(values[i], floor)); returns the largest result.
float log10WithFloor(float* values, std::size_t n, float floor);

// values[i] = (max(values[i], low) + shift) * scale
void clampShiftScale(float* values, std::size_t n, float low, float shift, float scale);

// Sum of a[i] * b[i].
float dot(const float* a, const float* b, std::size_t n);
float dotHalf(const Half* a, const float* b, std::size_t n);

// y[i] += alpha * x[i]
void axpy(float alpha, const float* x, float* y, std::size_t n);
void axpyHalf(float alpha, const Half* x, float* y, std::size_t n);

// out[i] = row i . x for `count` rows of n halves, `stride` elements apart.
void dotHalfRows(const Half* rows, std::size_t stride, std::size_t count, const float* x, std::size_t n, float* out);
// y[c] += sum over i of weights[i] * row i [c] for c below n, for `count` rows of halves `stride` apart. Each
// y[c] gets its rows' sum, added up in row order, in one addition.
void axpyHalfRows(const float* weights, const Half* rows, std::size_t stride, std::size_t count, std::size_t n,
                  float* y);

// y[i] += x[i]
void add(const float* x, float* y, std::size_t n);

// values[i] = values[i] * 0.5 * (1 + erf(values[i] / sqrt(2))): the exact GELU, not the tanh form.
void gelu(float* values, std::size_t n);

// values = exp(values - max) / sum: a numerically stable softmax in place.
void softmax(float* values, std::size_t n);

// y = (x - mean(x)) / sqrt(var(x) + epsilon) * gamma + beta over one row of n values (y may be x).
void layerNorm(const float* x, std::size_t n, const float* gamma, const float* beta, float epsilon, float* y);

// The vectorised forms' error is below a few float ulps (exp) and 2e-7 absolute (erf); these scalar
// forms, which use the C library, let tests hold the two paths together.
void geluScalar(float* values, std::size_t n);
void softmaxScalar(float* values, std::size_t n);

}  // namespace platform::ml::kernels
