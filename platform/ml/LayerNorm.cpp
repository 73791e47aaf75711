/*
 * Normalises rows and then scales and shifts them with learned weight and bias vectors; the row
 * form spreads over the pool what the single-vector form does on the calling thread.
 */
#include "platform/ml/LayerNorm.h"

#include "platform/ml/ParallelKernels.h"

namespace platform::ml {

LayerNorm::LayerNorm(const WeightReader& weights, const std::string& prefix, std::size_t width)
    : gamma_((weights / prefix).floats("weight", {std::int64_t(width)})),
      beta_((weights / prefix).floats("bias", {std::int64_t(width)})) {}

void LayerNorm::apply(ThreadPool& pool, const float* x, std::size_t rows, float* y) const {
    const std::size_t width = gamma_.size();
    // Ranges hold whole rows, so threads write disjoint parts of y.
    parallel::forRanges(pool, rows, 32, [&](std::size_t begin, std::size_t end, std::size_t) {
        for (std::size_t r = begin; r < end; ++r) applyVector(x + r * width, y + r * width);
    });
}

void LayerNorm::applyVector(const float* x, float* y) const {
    kernels::layerNorm(x, gamma_.size(), gamma_.data(), beta_.data(), epsilon, y);
}

}  // namespace platform::ml
