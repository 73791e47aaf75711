#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/ml/ThreadPool.h"
#include "platform/ml/WeightMatrix.h"
#include "platform/ml/WeightReader.h"

namespace platform::ml {

// y = x W^T + b, built from "<prefix>.weight" [out, in] and "<prefix>.bias" [out]. Several projections
// of one input (a block's query, key and value) can be stacked into one, so one product serves all.
class Linear {
public:
    enum class Bias { yes, no };

    struct Part {
        std::string prefix;
        std::size_t out;
        Bias bias;
    };

    Linear(const WeightReader& weights, std::initializer_list<Part> parts, std::size_t in);
    Linear(const WeightReader& weights, const std::string& prefix, std::size_t in, std::size_t out,
           Bias bias = Bias::yes)
        : Linear(weights, {{prefix, out, bias}}, in) {}

    std::size_t in() const { return in_; }
    std::size_t out() const { return out_; }

    // y[rows x out] = x[rows x in] W^T + b; x with leading dimension in(), y with out().
    void apply(ThreadPool& pool, const float* x, std::size_t rows, float* y) const;
    // y[rows x out] += x W^T + b: the residual add of a block's last projection.
    void applyAdding(ThreadPool& pool, const float* x, std::size_t rows, float* y) const;

    // One row: y[out] = W x + b, and y[out] += W x + b.
    void applyVector(ThreadPool& pool, const float* x, float* y) const;
    void applyVectorAdding(ThreadPool& pool, const float* x, float* y) const;

    const WeightMatrix& weight() const { return weight_; }

private:
    void addBiasRows(ThreadPool& pool, std::size_t rows, float* y) const;
    // y[rows x out] += x W^T
    void multiplyAdding(ThreadPool& pool, const float* x, std::size_t rows, float* y) const;

    std::size_t in_ = 0;
    std::size_t out_ = 0;
    WeightMatrix weight_;     // out x in, as the file stores it
    std::vector<float> bias_;  // out; zeros where a part has none
};

}  // namespace platform::ml
