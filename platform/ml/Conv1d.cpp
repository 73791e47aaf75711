/*
 * Applies a convolution as one matrix product, by one of two routes that bestInstructionSet()
 * decides. With the panel kernel, apply() packs the stored weights into scratch and the kernel
 * reads the padded input in place; otherwise it copies the input into scratch as separate rows and
 * multiplies by the weights that the constructor has put in order. The constructor, scratchSize()
 * and apply() test the same condition, so they must change together.
 */
#include "platform/ml/Conv1d.h"

#include <algorithm>

#include "platform/ml/CpuFeatures.h"
#include "platform/ml/PanelProduct.h"
#include "platform/ml/ParallelKernels.h"

namespace platform::ml {

Conv1d::Conv1d(const WeightReader& weights, const std::string& prefix, std::size_t in, std::size_t out,
               std::size_t stride)
    : in_(in),
      out_(out),
      stride_(stride),
      stored_(width * in),
      bias_((weights / prefix).floats("bias", {std::int64_t(out)})) {
    (weights / prefix).appendTo(stored_, "weight", {std::int64_t(out), std::int64_t(in), std::int64_t(width)});
    // weight_ stays empty when the panel kernel runs, since packPanels() works from stored_.
    if (bestInstructionSet() != InstructionSet::plain) return;
    // sgemm takes float weights in the order of an unfolded row.
    std::vector<float> stored(out * width * in);
    stored_.widenRows(0, out, stored.data());
    weight_.resize(stored.size());
    for (std::size_t o = 0; o < out; ++o) {
        for (std::size_t i = 0; i < in; ++i) {
            // With 80 inputs, output 0's weight for input 2 at tap 1 moves from index 2 * 3 + 1 =
            // 7 to 1 * 80 + 2 = 82.
            for (std::size_t k = 0; k < width; ++k)
                weight_[(o * width + k) * in + i] = stored[(o * in + i) * width + k];
        }
    }
}

std::size_t Conv1d::scratchSize(std::size_t inputLength) const {
    // The panels' size depends on the weights alone; the unfolded copy also grows with the input.
    if (bestInstructionSet() != InstructionSet::plain) return kernels::panelFloats(out_, width * in_);
    return outputLength(inputLength) * width * in_;
}

void Conv1d::packPanels(ThreadPool& pool, float* panels) const {
    const std::size_t row = width * in_;
    pool.parallelFor(kernels::panelCount(out_), [&](std::size_t p, std::size_t) {
        const std::size_t first = p * kernels::panelWidth, count = std::min(kernels::panelWidth, out_ - first);
        float* panel = panels + p * kernels::panelWidth * row;
        // A last panel with fewer outputs leaves columns unset, and scratch may hold old values,
        // so it is zeroed first.
        if (count < kernels::panelWidth) std::fill_n(panel, kernels::panelWidth * row, 0.0f);
        // Panel row k * in + i holds the outputs' weights for input i at tap k.
        std::vector<float> widened(row);
        for (std::size_t c = 0; c < count; ++c) {
            stored_.widenRows(first + c, first + c + 1, widened.data());
            for (std::size_t i = 0; i < in_; ++i) {
                for (std::size_t k = 0; k < width; ++k) {
                    panel[((k * in_ + i) * kernels::panelWidth) + c] = widened[i * width + k];
                }
            }
        }
    });
}

void Conv1d::apply(ThreadPool& pool, const float* padded, std::size_t inputLength, float* scratch, float* y,
                   kernels::Activation activation) const {
    const std::size_t length = outputLength(inputLength);
    const std::size_t row = width * in_;
    if (bestInstructionSet() != InstructionSet::plain) {
        packPanels(pool, scratch);
        // The kernel adds the bias and applies the activation as it stores its sums.
        // clang-format off
        return parallel::panelProduct(pool,
                                      {.x = padded, .ldx = stride_ * in_, .panels = scratch,
                                       .panelStride = kernels::panelWidth * row, .inputs = row, .outputs = out_,
                                       .y = y, .ldy = out_, .accumulate = false, .bias = bias_.data(),
                                       .activation = activation},
                                      length);
        // clang-format on
    }
    parallel::forRanges(pool, length, 64, [&](std::size_t begin, std::size_t end, std::size_t) {
        for (std::size_t t = begin; t < end; ++t) {
            std::copy_n(padded + t * stride_ * in_, row, scratch + t * row);
            // The bias goes into y first because the product below is added to it, with a beta of
            // 1.
            std::copy(bias_.begin(), bias_.end(), y + t * out_);
        }
    });
    parallel::gemm(pool, kernels::Transpose::no, kernels::Transpose::yes, length, out_, row, 1.0f, scratch, row,
                   weight_.data(), row, 1.0f, y, out_);
    // GELU is not linear, so it must wait until product and bias are summed.
    if (activation == kernels::Activation::gelu) parallel::geluRows(pool, y, length, out_);
}

}  // namespace platform::ml
