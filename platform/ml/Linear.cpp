#include "platform/ml/Linear.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "platform/ml/CpuFeatures.h"
#include "platform/ml/Kernels.h"
#include "platform/ml/ParallelKernels.h"
#include "platform/ml/WorkspacePool.h"

namespace platform::ml {
namespace {

// sgemm and the panel kernel want float weights: they are widened (or packed, a part at a time) once per
// product into these buffers, leased per call so concurrent predictions each have theirs, and kept for the
// next product.
WorkspacePool<std::vector<float>>& widenedWeights() {
    static WorkspacePool<std::vector<float>> buffers([] { return std::make_unique<std::vector<float>>(); });
    return buffers;
}

// Products of at least this many rows go to the panel kernel: packing the weights costs about as much
// as a few rows of product.
constexpr std::size_t panelRows = 16;

// Rows of weights each thread widens at a time.
constexpr std::size_t widenGrain = 16;

// Bytes of packed panels a product holds at a time (twice over: one part runs while the next is packed).
// A large model's MLP weights packed whole took 26 MB, twice, and each part is still ample work for every
// thread: a window's 1500 rows by a megabyte of panels is some 400 million multiply-adds.
constexpr std::size_t chunkBytes = std::size_t{2} << 20;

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
    if (rows >= panelRows && bestInstructionSet() != InstructionSet::plain) startPacking(pool, packed, 0);
    return packed;
}

std::size_t Linear::chunkPanels() const {
    return std::max<std::size_t>(1, chunkBytes / (kernels::panelWidth * in_ * sizeof(float)));
}

void Linear::startPacking(ThreadPool& pool, Packed& packed, std::size_t firstPanel) const {
    const std::size_t lastPanel = std::min(kernels::panelCount(out_), firstPanel + chunkPanels());
    packed.firstPanel_ = firstPanel;
    packed.panels_.emplace(widenedWeights().acquire());
    packed.packing_ = parallel::startPackingPanels(pool, weight_, firstPanel, lastPanel, **packed.panels_);
}

void Linear::product(ThreadPool& pool, const float* x, std::size_t rows, float* y, ProductStrides strides,
                     bool accumulate, kernels::Activation activation, Packed packed) const {
    const std::size_t ldx = strides.ldx == 0 ? in_ : strides.ldx, ldy = strides.ldy == 0 ? out_ : strides.ldy;
    if (rows >= panelRows && bestInstructionSet() != InstructionSet::plain) {
        // A part's product is left running while the next part is packed and its product started, and
        // its panels go back only then: threads done with one part go on to the next, with no wait for the
        // slowest between parts. Each output's sum is the same whichever part computes it.
        struct Running {
            Packed part;
            ThreadPool::Pending product;  // declared after the panels it reads, so it ends first
        };
        std::optional<Running> previous;
        std::optional<Packed> part(std::move(packed));
        if (!part->panels_) startPacking(pool, *part, 0);
        const std::size_t panels = kernels::panelCount(out_);
        while (true) {
            part->packing_.wait();
            const std::size_t first = part->firstPanel_, last = std::min(panels, first + chunkPanels());
            const std::size_t firstOutput = first * kernels::panelWidth;
            // The bias and the activation go in with the product's last stores, not in passes of their own.
            // clang-format off
            auto product = parallel::startPanelProduct(
                pool,
                {.x = x, .ldx = ldx, .panels = (*part->panels_)->data(), .panelStride = kernels::panelWidth * in_,
                 .inputs = in_, .outputs = std::min(out_, last * kernels::panelWidth) - firstOutput,
                 .y = y + firstOutput, .ldy = ldy, .accumulate = accumulate, .bias = bias_.data() + firstOutput,
                 .activation = activation},
                rows);
            // clang-format on
            if (previous) previous->product.wait();  // taking what is left of the part before
            previous.emplace(Running{std::move(*part), std::move(product)});
            if (last == panels) return previous->product.wait();
            part.emplace();
            startPacking(pool, *part, last);
        }
    }
    parallel::forRanges(pool, rows, 64, [&](std::size_t begin, std::size_t end, std::size_t) {
        for (std::size_t r = begin; r < end; ++r) {
            if (accumulate) {
                kernels::add(bias_.data(), y + r * ldy, out_);
            } else {
                std::copy(bias_.begin(), bias_.end(), y + r * ldy);
            }
        }
    });
    const auto& pieces = weight_.pieces();
    const bool allFloat32 = std::all_of(pieces.begin(), pieces.end(),
                                        [](const auto& piece) { return piece.type == DataType::float32; });
    if (allFloat32) {
        for (const auto& piece : pieces) {
            parallel::gemm(pool, kernels::Transpose::no, kernels::Transpose::yes, rows, piece.rows, in_, 1.0f, x, ldx,
                           reinterpret_cast<const float*>(piece.data), in_, 1.0f, y + piece.firstRow, ldy);
        }
    } else {
        const auto lease = widenedWeights().acquire();
        std::vector<float>& widened = *lease;
        if (widened.size() < out_ * in_) widened.resize(out_ * in_);
        parallel::forRanges(pool, out_, widenGrain, [&](std::size_t begin, std::size_t end, std::size_t) {
            weight_.widenRows(begin, end, widened.data() + begin * in_);
        });
        parallel::gemm(pool, kernels::Transpose::no, kernels::Transpose::yes, rows, out_, in_, 1.0f, x, ldx,
                       widened.data(), in_, 1.0f, y, ldy);
    }
    if (activation != kernels::Activation::gelu) return;
    if (ldy == out_) return parallel::geluRows(pool, y, rows, out_);
    parallel::forRanges(pool, rows, 16, [&](std::size_t begin, std::size_t end, std::size_t) {
        for (std::size_t r = begin; r < end; ++r) kernels::gelu(y + r * ldy, out_);
    });
}

void Linear::apply(ThreadPool& pool, const float* x, std::size_t rows, float* y, Packed packed,
                   ProductStrides strides) const {
    product(pool, x, rows, y, strides, false, kernels::Activation::none, std::move(packed));
}

void Linear::applyGelu(ThreadPool& pool, const float* x, std::size_t rows, float* y, Packed packed,
                       ProductStrides strides) const {
    product(pool, x, rows, y, strides, false, kernels::Activation::gelu, std::move(packed));
}

void Linear::applyAdding(ThreadPool& pool, const float* x, std::size_t rows, float* y, Packed packed,
                         ProductStrides strides) const {
    product(pool, x, rows, y, strides, true, kernels::Activation::none, std::move(packed));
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
