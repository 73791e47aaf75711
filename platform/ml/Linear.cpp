#include "platform/ml/Linear.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "platform/ml/CpuFeatures.h"
#include "platform/ml/Kernels.h"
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

Linear::Linear(const WeightReader& weights, std::initializer_list<Part> parts, std::size_t in) : in_(in), weight_(in) {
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

Linear::Packed Linear::pack(ThreadPool& pool, std::size_t rows) const {
    Packed packed;
    if (rows >= panelRows && bestInstructionSet() != InstructionSet::plain) startPacking(pool, packed);
    return packed;
}

void Linear::startPacking(ThreadPool& pool, Packed& packed) const {
    packed.panels_.emplace(widenedWeights().acquire());
    packed.packing_ = parallel::startPackingPanels(pool, weight_, **packed.panels_);
}

void Linear::product(ThreadPool& pool, const float* x, std::size_t rows, float* y, bool accumulate,
                     kernels::Activation activation, Packed packed) const {
    if (rows >= panelRows && bestInstructionSet() != InstructionSet::plain) {
        if (!packed.panels_) startPacking(pool, packed);
        packed.packing_.wait();
        // The bias and the activation go in with the product's last stores, not in passes of their own.
        // clang-format off
        return parallel::panelProduct(pool,
                                      {.x = x, .ldx = in_, .panels = (*packed.panels_)->data(),
                                       .panelStride = kernels::panelWidth * in_, .inputs = in_, .outputs = out_,
                                       .y = y, .ldy = out_, .accumulate = accumulate, .bias = bias_.data(),
                                       .activation = activation},
                                      rows);
        // clang-format on
    }
    parallel::forRanges(pool, rows, 64, [&](std::size_t begin, std::size_t end, std::size_t) {
        for (std::size_t r = begin; r < end; ++r) {
            if (accumulate) {
                kernels::add(bias_.data(), y + r * out_, out_);
            } else {
                std::copy(bias_.begin(), bias_.end(), y + r * out_);
            }
        }
    });
    const auto& pieces = weight_.pieces();
    const bool allFloat32 = std::all_of(pieces.begin(), pieces.end(),
                                        [](const auto& piece) { return piece.type == DataType::float32; });
    if (allFloat32) {
        for (const auto& piece : pieces) {
            parallel::gemm(pool, kernels::Transpose::no, kernels::Transpose::yes, rows, piece.rows, in_, 1.0f, x, in_,
                           reinterpret_cast<const float*>(piece.data), in_, 1.0f, y + piece.firstRow, out_);
        }
    } else {
        const auto lease = widenedWeights().acquire();
        std::vector<float>& widened = *lease;
        if (widened.size() < out_ * in_) widened.resize(out_ * in_);
        parallel::forRanges(pool, out_, widenGrain, [&](std::size_t begin, std::size_t end, std::size_t) {
            weight_.widenRows(begin, end, widened.data() + begin * in_);
        });
        parallel::gemm(pool, kernels::Transpose::no, kernels::Transpose::yes, rows, out_, in_, 1.0f, x, in_,
                       widened.data(), in_, 1.0f, y, out_);
    }
    if (activation == kernels::Activation::gelu) parallel::geluRows(pool, y, rows, out_);
}

void Linear::apply(ThreadPool& pool, const float* x, std::size_t rows, float* y, Packed packed) const {
    product(pool, x, rows, y, false, kernels::Activation::none, std::move(packed));
}

void Linear::applyGelu(ThreadPool& pool, const float* x, std::size_t rows, float* y, Packed packed) const {
    product(pool, x, rows, y, false, kernels::Activation::gelu, std::move(packed));
}

void Linear::applyAdding(ThreadPool& pool, const float* x, std::size_t rows, float* y, Packed packed) const {
    product(pool, x, rows, y, true, kernels::Activation::none, std::move(packed));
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
