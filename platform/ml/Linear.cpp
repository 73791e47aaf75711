#include "platform/ml/Linear.h"

#include <algorithm>

#include "platform/ml/ParallelKernels.h"

namespace platform::ml {

Linear::Linear(const WeightReader& weights, std::initializer_list<Part> parts, std::size_t in) : in_(in) {
    for (const auto& part : parts) out_ += part.out;
    weight_.reserve(out_ * in_);
    bias_.reserve(out_);
    for (const auto& part : parts) {
        const auto w = (weights / part.prefix).floats("weight", {std::int64_t(part.out), std::int64_t(in_)});
        weight_.insert(weight_.end(), w.begin(), w.end());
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

void Linear::apply(ThreadPool& pool, const float* x, std::size_t rows, float* y) const {
    parallel::forRanges(pool, rows, 64, [&](std::size_t begin, std::size_t end, std::size_t) {
        for (std::size_t r = begin; r < end; ++r) std::copy(bias_.begin(), bias_.end(), y + r * out_);
    });
    parallel::gemm(pool, kernels::Transpose::no, kernels::Transpose::yes, rows, out_, in_, 1.0f, x, in_,
                   weight_.data(), in_, 1.0f, y, out_);
}

void Linear::applyAdding(ThreadPool& pool, const float* x, std::size_t rows, float* y) const {
    addBiasRows(pool, rows, y);
    parallel::gemm(pool, kernels::Transpose::no, kernels::Transpose::yes, rows, out_, in_, 1.0f, x, in_,
                   weight_.data(), in_, 1.0f, y, out_);
}

void Linear::applyVector(ThreadPool& pool, const float* x, float* y) const {
    std::copy(bias_.begin(), bias_.end(), y);
    parallel::gemv(pool, out_, in_, weight_.data(), in_, x, 1.0f, y);
}

void Linear::applyVectorAdding(ThreadPool& pool, const float* x, float* y) const {
    kernels::add(bias_.data(), y, out_);
    parallel::gemv(pool, out_, in_, weight_.data(), in_, x, 1.0f, y);
}

}  // namespace platform::ml
