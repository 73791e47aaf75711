#include "platform/ml/Conv1d.h"

#include <algorithm>

#include "platform/ml/CpuFeatures.h"
#include "platform/ml/PanelProduct.h"
#include "platform/ml/ParallelKernels.h"

namespace platform::ml {

Conv1d::Conv1d(const WeightReader& weights, const std::string& prefix, std::size_t in, std::size_t out,
               std::size_t stride)
    : in_(in), out_(out), stride_(stride), bias_((weights / prefix).floats("bias", {std::int64_t(out)})) {
    const auto stored = (weights / prefix).floats("weight", {std::int64_t(out), std::int64_t(in), std::int64_t(width)});
    weight_.resize(stored.size());
    for (std::size_t o = 0; o < out; ++o) {
        for (std::size_t i = 0; i < in; ++i) {
            for (std::size_t k = 0; k < width; ++k)
                weight_[(o * width + k) * in + i] = stored[(o * in + i) * width + k];
        }
    }
    const InstructionSet set = bestInstructionSet();
    if (set == InstructionSet::plain) return;
    const std::size_t row = width * in_;
    panels_.resize(kernels::panelFloats(out_, row));
    for (std::size_t p = 0; p < kernels::panelCount(out_); ++p) {
        const std::size_t first = p * kernels::panelWidth, count = std::min(kernels::panelWidth, out_ - first);
        const std::byte* rows[kernels::panelWidth];
        for (std::size_t c = 0; c < count; ++c) {
            rows[c] = reinterpret_cast<const std::byte*>(&weight_[(first + c) * row]);
        }
        kernels::packPanel(set, DataType::float32, rows, count, row, panels_.data() + p * kernels::panelWidth * row);
    }
    weight_ = {};
}

void Conv1d::apply(ThreadPool& pool, const float* x, std::size_t inputLength, float* scratch, float* y,
                   kernels::Activation activation) const {
    const std::size_t length = outputLength(inputLength);
    const std::size_t row = width * in_;
    // The panel kernel adds the bias and applies the activation as it stores its sums.
    const bool panels = !panels_.empty();
    parallel::forRanges(pool, length, 64, [&](std::size_t begin, std::size_t end, std::size_t) {
        for (std::size_t t = begin; t < end; ++t) {
            for (std::size_t k = 0; k < width; ++k) {
                float* target = scratch + t * row + k * in_;
                const auto source = static_cast<std::ptrdiff_t>(t * stride_ + k) - 1;
                if (source < 0 || source >= static_cast<std::ptrdiff_t>(inputLength)) {
                    std::fill(target, target + in_, 0.0f);
                } else {
                    std::copy_n(x + std::size_t(source) * in_, in_, target);
                }
            }
            if (!panels) std::copy(bias_.begin(), bias_.end(), y + t * out_);
        }
    });
    if (panels) {
        // clang-format off
        return parallel::panelProduct(pool,
                                      {.x = scratch, .ldx = row, .panels = panels_.data(),
                                       .panelStride = kernels::panelWidth * row, .inputs = row, .outputs = out_,
                                       .y = y, .ldy = out_, .accumulate = false, .bias = bias_.data(),
                                       .activation = activation},
                                      length);
        // clang-format on
    }
    parallel::gemm(pool, kernels::Transpose::no, kernels::Transpose::yes, length, out_, row, 1.0f, scratch, row,
                   weight_.data(), row, 1.0f, y, out_);
    if (activation == kernels::Activation::gelu) parallel::geluRows(pool, y, length, out_);
}

}  // namespace platform::ml
