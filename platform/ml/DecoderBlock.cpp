/*
 * Runs one token's vector through self-attention, cross-attention and the MLP, each normalising x
 * into a scratch buffer and adding its result back onto x. The three stages must run in this
 * order, since each reads the x the one before it updated. The block itself stays constant during
 * a step; working values live in the caller's scratch, whose buffers are reused from stage to
 * stage. The encoder's keys and values are projected separately, once per encoder output, and
 * passed to every step.
 */
#include "platform/ml/DecoderBlock.h"

#include "platform/ml/Kernels.h"
#include "platform/ml/ParallelKernels.h"

namespace platform::ml {

// The sizes must match the block's width and heads and the cache length and frames later passed to
// step(), which hands out raw pointers without checking them. `partials` starts empty.
DecoderBlock::Scratch::Scratch(std::size_t width, std::size_t heads, std::size_t cacheLength, std::size_t frames)
    : normed(width),
      qkv(3 * width),
      attended(width),
      hidden(4 * width),
      scores(heads * cacheLength),
      probabilities(heads * frames) {}

DecoderBlock::DecoderBlock(const WeightReader& layer, std::size_t width, std::size_t heads)
    : width_(width),
      heads_(heads),
      selfNorm_(layer, "self_attn_layer_norm", width),
      selfQkv_(layer,
               {{"self_attn.q_proj", width, Linear::Bias::yes},
                {"self_attn.k_proj", width, Linear::Bias::no},
                {"self_attn.v_proj", width, Linear::Bias::yes}},
               width),
      selfOut_(layer, "self_attn.out_proj", width, width),
      crossNorm_(layer, "encoder_attn_layer_norm", width),
      crossQuery_(layer, "encoder_attn.q_proj", width, width),
      crossKey_(layer, "encoder_attn.k_proj", width, width, Linear::Bias::no),
      crossValue_(layer, "encoder_attn.v_proj", width, width),
      crossOut_(layer, "encoder_attn.out_proj", width, width),
      mlpNorm_(layer, "final_layer_norm", width),
      fc1_(layer, "fc1", width, 4 * width),
      fc2_(layer, "fc2", 4 * width, width) {}

// Writes floats, while step() reads halves, so the caller converts in between.
void DecoderBlock::crossKeysValues(ThreadPool& pool, const float* encoder, std::size_t frames, float* keys,
                                   float* values) const {
    crossKey_.apply(pool, encoder, frames, keys);
    crossValue_.apply(pool, encoder, frames, values);
}

void DecoderBlock::step(ThreadPool& pool, float* x, const CacheView& cache, const attention::CacheColumns& columns,
                        const Half* crossKeys, const Half* crossValues, std::size_t frames, Scratch& scratch) const {
    selfNorm_.applyVector(x, scratch.normed.data());
    selfQkv_.applyVector(pool, scratch.normed.data(), scratch.qkv.data());
    const float* q = scratch.qkv.data();
    // One projection wrote query, key and value back to back: with width 4 they start at floats 0,
    // 4 and 8 of qkv.
    attention::cachedStep(pool, q, q + width_, q + 2 * width_, cache.keys, cache.values, cache.length, columns, width_,
                          heads_, scratch.scores.data(), scratch.attended.data());
    selfOut_.applyVectorAdding(pool, scratch.attended.data(), x);

    // The cross query goes to the hidden buffer, so this token's key and value stay readable in qkv.
    crossNorm_.applyVector(x, scratch.normed.data());
    crossQuery_.applyVector(pool, scratch.normed.data(), scratch.hidden.data());
    // `attended` can be overwritten here because the self-attention output has already been added
    // to x.
    attention::crossStep(pool, scratch.hidden.data(), crossKeys, crossValues, frames, width_, heads_,
                         scratch.probabilities.data(), scratch.partials, scratch.attended.data());
    crossOut_.applyVectorAdding(pool, scratch.attended.data(), x);

    mlpNorm_.applyVector(x, scratch.normed.data());
    // The cross query in `hidden` is no longer needed, so the MLP takes the whole buffer.
    fc1_.applyVector(pool, scratch.normed.data(), scratch.hidden.data());
    // The length comes from the buffer, not from width_: a scratch built for another width would
    // activate the wrong number of values.
    kernels::gelu(scratch.hidden.data(), scratch.hidden.size());
    fc2_.applyVectorAdding(pool, scratch.hidden.data(), x);
}

}  // namespace platform::ml
