#include "platform/ml/Linear.h"

#include <algorithm>
#include <memory>

#include "platform/ml/CpuFeatures.h"
#include "platform/ml/ParallelKernels.h"
#include "platform/ml/WorkspacePool.h"

namespace platform::ml {
namespace {

// sgemm and the panel kernel want float weights: they are widened (or packed) once per product into one
// of these buffers, leased per call so concurrent predictions each have one, and kept for the next product.
WorkspacePool<std::vector<float>>& widenedWeights() {
    static WorkspacePool<std::vector<float>> buffers([] { return std::make_unique<std::vector<float>>(); });
    return buffers;
}

// Products of at least this many rows go to the panel kernel: packing the weights costs about as much
// as a few rows of product.
constexpr std::size_t panelRows = 16;

// Rows of weights each thread widens at a time.
constexpr std::size_t widenGrain = 16;

}  // namespace

Linear::Linear(const WeightReader& weights, std::initializer_list<Part> parts, std::size_t in)
    : in_(in), weight_(in) {
    for (const auto& part : parts) out_ += part.out;
    bias_.reserve(out_);
    for (const auto& part : parts) {
        (weights / part.prefix).appendTo(weight_, "weight", {std::int64_t(part.out), std::int64_t(in_)});
        if (part.bias == Bias::yes) {
            const auto b = (weights / part.prefix).floats("bias", {std::int64_t(part.out)});
            bias_.insert(bias_.end(), b.begin(), b.end());
        } else {
            bias_.insert(bias_.end(), part.out, 0.0f);
        }
    }
}

void Linear::addBiasRows(ThreadPool& pool, std::size_t rows, float* y) const {
    parallel::forRanges(pool, rows, 64, [&](std::size_t begin, std::size_t end, std::size_t) {
        for (std::size_t r = begin; r < end; ++r) kernels::add(bias_.data(), y + r * out_, out_);
    });
}

void Linear::multiplyAdding(ThreadPool& pool, const float* x, std::size_t rows, float* y) const {
    if (rows >= panelRows && bestInstructionSet() == InstructionSet::avx512) {
        const auto lease = widenedWeights().acquire();
        parallel::packPanels(pool, weight_, *lease);
        return parallel::panelProduct(pool,
                                      {.x = x, .ldx = in_, .panels = lease->data(),
                                       .panelStride = kernels::panelWidth * in_, .inputs = in_, .outputs = out_,
                                       .y = y, .ldy = out_},
                                      rows);
    }
    const auto& pieces = weight_.pieces();
    const bool allFloat32 =
        std::all_of(pieces.begin(), pieces.end(), [](const auto& piece) { return piece.type == DataType::float32; });
    if (allFloat32) {
        for (const auto& piece : pieces) {
            parallel::gemm(pool, kernels::Transpose::no, kernels::Transpose::yes, rows, piece.rows, in_, 1.0f, x, in_,
                           reinterpret_cast<const float*>(piece.data), in_, 1.0f, y + piece.firstRow, out_);
        }
        return;
    }
    const auto lease = widenedWeights().acquire();
    std::vector<float>& widened = *lease;
    if (widened.size() < out_ * in_) widened.resize(out_ * in_);
    parallel::forRanges(pool, out_, widenGrain, [&](std::size_t begin, std::size_t end, std::size_t) {
        weight_.widenRows(begin, end, widened.data() + begin * in_);
    });
    parallel::gemm(pool, kernels::Transpose::no, kernels::Transpose::yes, rows, out_, in_, 1.0f, x, in_,
                   widened.data(), in_, 1.0f, y, out_);
}

void Linear::apply(ThreadPool& pool, const float* x, std::size_t rows, float* y) const {
    parallel::forRanges(pool, rows, 64, [&](std::size_t begin, std::size_t end, std::size_t) {
        for (std::size_t r = begin; r < end; ++r) std::copy(bias_.begin(), bias_.end(), y + r * out_);
    });
    multiplyAdding(pool, x, rows, y);
}

void Linear::applyAdding(ThreadPool& pool, const float* x, std::size_t rows, float* y) const {
    addBiasRows(pool, rows, y);
    multiplyAdding(pool, x, rows, y);
}

void Linear::applyVector(ThreadPool& pool, const float* x, float* y) const {
    std::copy(bias_.begin(), bias_.end(), y);
    parallel::dotRows(pool, weight_, x, y);
}

void Linear::applyVectorAdding(ThreadPool& pool, const float* x, float* y) const {
    kernels::add(bias_.data(), y, out_);
    parallel::dotRows(pool, weight_, x, y);
}

}  // namespace platform::ml
