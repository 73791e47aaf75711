#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/ml/PanelProduct.h"
#include "platform/ml/ThreadPool.h"
#include "platform/ml/WeightReader.h"

namespace platform::ml {

// A 1-D convolution of width 3 with one zero of padding on each side, from "<prefix>.weight"
// [out, in, 3] and "<prefix>.bias" [out]. Sequences are time-major ([time x channels]); the convolution
// runs as one product over the unfolded input.
class Conv1d {
public:
    static constexpr std::size_t width = 3;

    Conv1d(const WeightReader& weights, const std::string& prefix, std::size_t in, std::size_t out, std::size_t stride);

    std::size_t outputLength(std::size_t inputLength) const { return (inputLength - 1) / stride_ + 1; }
    // Floats of the scratch apply() unfolds its input into.
    std::size_t scratchSize(std::size_t inputLength) const { return outputLength(inputLength) * width * in_; }

    // y[outputLength x out] = activation(conv(x) + b) from x[inputLength x in].
    void apply(ThreadPool& pool, const float* x, std::size_t inputLength, float* scratch, float* y,
               kernels::Activation activation) const;

private:
    std::size_t in_, out_, stride_;
    std::vector<float> weight_;  // out x (width * in), tap-major so an unfolded row is three input rows
    std::vector<float> panels_;  // the same packed for the panel kernel, in its stead where it runs
    std::vector<float> bias_;
};

}  // namespace platform::ml
