#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/ml/PanelProduct.h"
#include "platform/ml/ThreadPool.h"
#include "platform/ml/WeightMatrix.h"
#include "platform/ml/WeightReader.h"

namespace platform::ml {

// A 1-D convolution of width 3 with one zero of padding on each side, from "<prefix>.weight"
// [out, in, 3] and "<prefix>.bias" [out]. Sequences are time-major ([time x channels]); the convolution
// runs as one product over the unfolded input. Unfolded, output t's row is input rows t * stride - 1,
// t * stride and t * stride + 1 one after another, which in a time-major input with a row of zeros on
// either side already lie so: the panel kernel reads them in place, rows overlapping, and only sgemm
// (which wants its rows apart) gets a copy. The weights stay as the file stores them and are packed
// for the panel kernel in each call, into the caller's scratch, rather than kept packed as floats
// (20 MB for large-v3-turbo, beside its 10 MB of 16-bit weights).
class Conv1d {
public:
    static constexpr std::size_t width = 3;

    Conv1d(const WeightReader& weights, const std::string& prefix, std::size_t in, std::size_t out, std::size_t stride);

    std::size_t outputLength(std::size_t inputLength) const { return (inputLength - 1) / stride_ + 1; }
    // Floats of the scratch apply() packs the weights into (the panel kernel) or unfolds its input into.
    std::size_t scratchSize(std::size_t inputLength) const;

    // y[outputLength x out] = activation(conv(x) + b) from x[inputLength x in], which `padded` holds
    // between two rows of zeros ((inputLength + 2) x in floats, x from padded + in).
    void apply(ThreadPool& pool, const float* padded, std::size_t inputLength, float* scratch, float* y,
               kernels::Activation activation) const;

private:
    // Packs the weights into panels (tap-major, as an unfolded row lies) at `panels`.
    void packPanels(ThreadPool& pool, float* panels) const;

    std::size_t in_, out_, stride_;
    WeightMatrix stored_;        // out x (in * width), as the file stores them: input-major, tap-minor
    std::vector<float> weight_;  // out x (width * in), tap-major; for sgemm alone, where no panel kernel runs
    std::vector<float> bias_;
};

}  // namespace platform::ml
