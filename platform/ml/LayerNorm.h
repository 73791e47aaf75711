#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/ml/ThreadPool.h"
#include "platform/ml/WeightReader.h"

namespace platform::ml {

// y = (x - mean) / sqrt(var + 1e-5) * weight + bias per row, from "<prefix>.weight" and "<prefix>.bias".
class LayerNorm {
public:
    static constexpr float epsilon = 1e-5f;

    LayerNorm(const WeightReader& weights, const std::string& prefix, std::size_t width);

    void apply(ThreadPool& pool, const float* x, std::size_t rows, float* y) const;
    void applyVector(const float* x, float* y) const;

private:
    std::vector<float> gamma_;
    std::vector<float> beta_;
};

}  // namespace platform::ml
