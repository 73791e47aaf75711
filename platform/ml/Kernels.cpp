#include "platform/ml/Kernels.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform::ml::kernels {

void gemm(Transpose transA, Transpose transB, std::size_t m, std::size_t n, std::size_t k, float alpha, const float* a,
          std::size_t lda, const float* b, std::size_t ldb, float beta, float* c, std::size_t ldc) {
    cblas_sgemm(CblasRowMajor, transA == Transpose::yes ? CblasTrans : CblasNoTrans,
                transB == Transpose::yes ? CblasTrans : CblasNoTrans, static_cast<blasint>(m), static_cast<blasint>(n),
                static_cast<blasint>(k), alpha, a, static_cast<blasint>(lda), b, static_cast<blasint>(ldb), beta, c,
                static_cast<blasint>(ldc));
}

void squaredMagnitude(const float* re, const float* im, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = re[i] * re[i] + im[i] * im[i];
}

float log10WithFloor(float* values, std::size_t n, float floor) {
    float largest = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
        const float v = std::log10(std::max(values[i], floor));
        values[i] = v;
        largest = std::max(largest, v);
    }
    return largest;
}

void clampShiftScale(float* values, std::size_t n, float low, float shift, float scale) {
    for (std::size_t i = 0; i < n; ++i) values[i] = (std::max(values[i], low) + shift) * scale;
}

}  // namespace platform::ml::kernels
