#include "platform/ml/EncoderBlock.h"

#include "platform/ml/Attention.h"
#include "platform/ml/Kernels.h"
#include "platform/ml/ParallelKernels.h"

namespace platform::ml {

EncoderBlock::Scratch::Scratch(std::size_t rows, std::size_t width, std::size_t slots)
    : normed(rows * width),
      qkv(rows * 3 * width),
      attended(rows * width),
      hidden(rows * 4 * width),
      attention(rows, slots) {}

EncoderBlock::EncoderBlock(const WeightReader& layer, std::size_t width, std::size_t heads)
    : width_(width),
      heads_(heads),
      attentionNorm_(layer, "self_attn_layer_norm", width),
      qkv_(layer,
           {{"self_attn.q_proj", width, Linear::Bias::yes},
            {"self_attn.k_proj", width, Linear::Bias::no},
            {"self_attn.v_proj", width, Linear::Bias::yes}},
           width),
      out_(layer, "self_attn.out_proj", width, width),
      mlpNorm_(layer, "final_layer_norm", width),
      fc1_(layer, "fc1", width, 4 * width),
      fc2_(layer, "fc2", 4 * width, width) {}

void EncoderBlock::apply(ThreadPool& pool, float* x, std::size_t rows, Scratch& scratch) const {
    attentionNorm_.apply(pool, x, rows, scratch.normed.data());
    qkv_.apply(pool, scratch.normed.data(), rows, scratch.qkv.data());
    attention::sequence(pool, scratch.qkv.data(), rows, width_, heads_, scratch.attended.data(), scratch.attention);
    out_.applyAdding(pool, scratch.attended.data(), rows, x);

    mlpNorm_.apply(pool, x, rows, scratch.normed.data());
    fc1_.apply(pool, scratch.normed.data(), rows, scratch.hidden.data());
    const std::size_t hiddenWidth = 4 * width_;
    parallel::forRanges(pool, rows, 16, [&](std::size_t begin, std::size_t end, std::size_t) {
        kernels::gelu(scratch.hidden.data() + begin * hiddenWidth, (end - begin) * hiddenWidth);
    });
    fc2_.applyAdding(pool, scratch.hidden.data(), rows, x);
}

}  // namespace platform::ml
