#pragma once

#include <cstddef>
#include <vector>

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
    // Buffers for one sequence of `rows` positions; reused by every block and every call.
    struct Scratch {
        Scratch(std::size_t rows, std::size_t width, std::size_t slots);
        std::vector<float> normed;    // rows x width
        std::vector<float> qkv;       // rows x 3 width
        std::vector<float> attended;  // rows x width
        std::vector<float> hidden;    // rows x 4 width
        attention::SequenceScratch attention;
    };

    EncoderBlock(const WeightReader& layer, std::size_t width, std::size_t heads);

    // x [rows x width], time-major, updated in place.
    void apply(ThreadPool& pool, float* x, std::size_t rows, Scratch& scratch) const;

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
