#pragma once

#include <cstddef>
#include <vector>

#include "platform/ml/Attention.h"
#include "platform/ml/Half.h"
#include "platform/ml/LayerNorm.h"
#include "platform/ml/Linear.h"
#include "platform/ml/ThreadPool.h"
#include "platform/ml/WeightReader.h"

namespace platform::ml {

// One pre-LayerNorm block of the text decoder, run one token at a time, from the weights below its
// prefix ("model.decoder.layers.<i>"): x += self-attention over the key-value cache; x += cross-attention
// over the encoder output; x += fc2(gelu(fc1(norm(x)))). Key projections have no bias.
class DecoderBlock {
public:
    struct Scratch {
        Scratch(std::size_t width, std::size_t heads, std::size_t cacheLength, std::size_t frames);
        std::vector<float> normed;         // width
        std::vector<float> qkv;            // 3 width: after step(), this token's key and value follow the query
        std::vector<float> attended;       // width
        std::vector<float> hidden;         // 4 width
        std::vector<float> scores;         // heads x cacheLength
        std::vector<float> probabilities;  // heads x frames: the cross-attention weights of the last step
        std::vector<float> partials;       // per block of frames, its part of the cross-attention's weighted sum
    };

    // This layer's rows of a cache [width x length] of halves.
    struct CacheView {
        const Half* keys;
        const Half* values;
        std::size_t length;
    };

    DecoderBlock(const WeightReader& layer, std::size_t width, std::size_t heads);

    // The cross-attention keys and values [frames x width] of one encoder output [frames x width].
    void crossKeysValues(ThreadPool& pool, const float* encoder, std::size_t frames, float* keys, float* values) const;

    // x [width] updated in place for one token.
    void step(ThreadPool& pool, float* x, const CacheView& cache, const attention::CacheColumns& columns,
              const Half* crossKeys, const Half* crossValues, std::size_t frames, Scratch& scratch) const;

private:
    std::size_t width_, heads_;
    LayerNorm selfNorm_;
    Linear selfQkv_;
    Linear selfOut_;
    LayerNorm crossNorm_;
    Linear crossQuery_;
    Linear crossKey_;
    Linear crossValue_;
    Linear crossOut_;
    LayerNorm mlpNorm_;
    Linear fc1_;
    Linear fc2_;
};

}  // namespace platform::ml
