#pragma once

#include <cstddef>

#include "platform/ml/Attention.h"
#include "platform/ml/LayerNorm.h"
#include "platform/ml/Linear.h"
#include "platform/ml/ThreadPool.h"
#include "platform/ml/WeightReader.h"

namespace platform::ml {

// One pre-LayerNorm transformer block of the audio encoder, from the weights below its prefix
// ("model.encoder.layers.<i>"): x += attention(norm(x)); x += fc2(gelu(fc1(norm(x)))). The attention's
// query, value and output projections have biases, the key projection has none.
class EncoderBlock {
public:
    // Floats of the two scratch areas apply() takes for `rows` positions with a pool of `slots` slots.
    // `normed` holds the input of a block's first projections and, once they are done, the attention's
    // packed keys; `work` the attention's queries, keys and values and its other scratch, then the MLP's
    // hidden layer in their place. A block's working values take about six times its input, not eleven.
    static std::size_t normedFloats(std::size_t rows, std::size_t width);
    static std::size_t workFloats(std::size_t rows, std::size_t width, std::size_t heads, std::size_t slots);

    EncoderBlock(const WeightReader& layer, std::size_t width, std::size_t heads);

    // x [rows x width], time-major, updated in place; normed and work are scratch.
    void apply(ThreadPool& pool, float* x, std::size_t rows, float* normed, float* work) const;

private:
    std::size_t width_, heads_;
    LayerNorm attentionNorm_;
    Linear qkv_;
    Linear out_;
    LayerNorm mlpNorm_;
    Linear fc1_;
    Linear fc2_;
};

}  // namespace platform::ml
