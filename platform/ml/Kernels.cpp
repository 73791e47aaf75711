/*
 * Numeric loops over float and half arrays, with matrix products passed to OpenBLAS. Where vector
 * versions exist, a call tests the widest set first and falls through to portable code, according
 * to a choice made once per process. The portable reductions sum in double to limit rounding
 * error, so results can differ slightly between sets. Lengths and strides count elements, and none
 * are checked.
 */
#include "platform/ml/Kernels.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "platform/ml/CpuFeatures.h"
#include "platform/ml/VectorKernels.h"

namespace platform::ml::kernels {
namespace {

// Several predictions run their products on the pool at once; OpenBLAS threads of its own on top of
// that would oversubscribe the processors.
void keepBlasSingleThreaded() {
    // Initialising the static runs the call exactly once, even when several threads arrive
    // together.
    static const bool once = [] {
        openblas_set_num_threads(1);
        return true;
    }();
    (void)once;
}

// blasint is a signed type that may be 32 bits wide, so dimensions and strides have to fit it.
blasint blas(std::size_t value) { return static_cast<blasint>(value); }

// Read once here: these kernels are called in the inner loops of attention.
InstructionSet best() {
    static const InstructionSet set = bestInstructionSet();
    return set;
}
bool wide() { return best() == InstructionSet::avx512; }
// Also true for AVX-512, so wide() must be tested first where both versions exist; functions
// without a 512-bit branch use the AVX2 one there.
bool vectorised() { return best() != InstructionSet::plain; }

}  // namespace

void gemm(Transpose transA, Transpose transB, std::size_t m, std::size_t n, std::size_t k, float alpha, const float* a,
          std::size_t lda, const float* b, std::size_t ldb, float beta, float* c, std::size_t ldc) {
    // Has to precede the product, as the thread setting applies to calls made after it.
    keepBlasSingleThreaded();
    cblas_sgemm(CblasRowMajor, transA == Transpose::yes ? CblasTrans : CblasNoTrans,
                transB == Transpose::yes ? CblasTrans : CblasNoTrans, blas(m), blas(n), blas(k), alpha, a, blas(lda), b,
                blas(ldb), beta, c, blas(ldc));
}

void squaredMagnitude(const float* re, const float* im, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = re[i] * re[i] + im[i] * im[i];
}

// Replaces the values by their logarithms and returns the largest, saving the caller a second
// pass. `floor` must be positive to keep the logarithm of a zero finite. An empty array returns
// minus infinity.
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
    // The clamp comes before shift and scale, so `low` is in the units of the input: with low -7,
    // shift 4 and scale 0.25, -8 becomes -7 and then -0.75.
    for (std::size_t i = 0; i < n; ++i) values[i] = (std::max(values[i], low) + shift) * scale;
}

float dot(const float* a, const float* b, std::size_t n) {
    if (vectorised()) return vector::dot(a, b, n);
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += double(a[i]) * double(b[i]);
    return static_cast<float>(sum);
}

float dotHalf(const Half* a, const float* b, std::size_t n) {
    if (wide()) return vector512::dotHalf(a, b, n);
    if (vectorised()) return vector::dotHalf(a, b, n);
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += double(a[i].toFloat()) * double(b[i]);
    return static_cast<float>(sum);
}

void axpy(float alpha, const float* x, float* y, std::size_t n) {
    if (vectorised()) return vector::axpy(alpha, x, y, n);
    for (std::size_t i = 0; i < n; ++i) y[i] += alpha * x[i];
}

void axpyHalf(float alpha, const Half* x, float* y, std::size_t n) {
    if (wide()) return vector512::axpyHalf(alpha, x, y, n);
    if (vectorised()) return vector::axpyHalf(alpha, x, y, n);
    for (std::size_t i = 0; i < n; ++i) y[i] += alpha * x[i].toFloat();
}

void dotHalfRows(const Half* rows, std::size_t stride, std::size_t count, const float* x, std::size_t n, float* out) {
    if (wide()) return vector512::dotHalfRows(rows, stride, count, x, n, out);
    if (vectorised()) return vector::dotHalfRows(rows, stride, count, x, n, out);
    // Row starts are `stride` halves apart, which may be more than the n that are read.
    for (std::size_t r = 0; r < count; ++r) out[r] = dotHalf(rows + r * stride, x, n);
}

void axpyHalfRows(const float* weights, const Half* rows, std::size_t stride, std::size_t count, std::size_t n,
                  float* y) {
    if (wide()) return vector512::axpyHalfRows(weights, rows, stride, count, n, y);
    if (vectorised()) return vector::axpyHalfRows(weights, rows, stride, count, n, y);
    // Goes column by column so that each weighted sum is complete before it is added to y once; y
    // is added to, not overwritten, and has to be initialised by the caller.
    for (std::size_t c = 0; c < n; ++c) {
        float sum = 0.0f;
        for (std::size_t i = 0; i < count; ++i) sum += weights[i] * rows[i * stride + c].toFloat();
        y[c] += sum;
    }
}

void add(const float* x, float* y, std::size_t n) {
    if (vectorised()) return vector::add(x, y, n);
    for (std::size_t i = 0; i < n; ++i) y[i] += x[i];
}

void geluScalar(float* values, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const float x = values[i];
        // The exact form through erf, not the tanh approximation; sqrt2 x 0.5 is 1/sqrt2. For x =
        // 1, erf(0.7071) is about 0.6827, giving 0.8413.
        values[i] = 0.5f * x * (1.0f + std::erf(x * std::numbers::sqrt2_v<float> * 0.5f));
    }
}

void gelu(float* values, std::size_t n) {
    if (wide()) return vector512::gelu(values, n);
    if (vectorised()) return vector::gelu(values, n);
    geluScalar(values, n);
}

void softmaxScalar(float* values, std::size_t n) {
    // With no elements max_element returns the end pointer, which must not be dereferenced.
    if (n == 0) return;
    const float largest = *std::max_element(values, values + n);
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Subtracting the largest value keeps finite exponents at or below 0, so exp cannot
        // overflow, and the largest element contributes 1, so the sum cannot be zero. Two values
        // of 1000 become 1 and 1, then 0.5 each.
        values[i] = std::exp(values[i] - largest);
        sum += values[i];
    }
    const auto scale = static_cast<float>(1.0 / sum);
    for (std::size_t i = 0; i < n; ++i) values[i] *= scale;
}

void softmax(float* values, std::size_t n) {
    if (wide()) return vector512::softmax(values, n);
    if (vectorised()) return vector::softmax(values, n);
    softmaxScalar(values, n);
}

void layerNorm(const float* x, std::size_t n, const float* gamma, const float* beta, float epsilon, float* y) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += x[i];
    const double mean = sum / double(n);
    double squares = 0;
    for (std::size_t i = 0; i < n; ++i) squares += (x[i] - mean) * (x[i] - mean);
    // epsilon is added to the variance inside the root, so a constant input divides by
    // sqrt(epsilon), not zero, and comes out as about beta.
    const auto scale = static_cast<float>(1.0 / std::sqrt(squares / double(n) + epsilon));
    const auto centre = static_cast<float>(mean);
    // The statistics are complete before the first write and x[i] is read before y[i] is stored,
    // so y may be the same array as x.
    for (std::size_t i = 0; i < n; ++i) y[i] = (x[i] - centre) * scale * gamma[i] + beta[i];
}

}  // namespace platform::ml::kernels
