#include "platform/ml/EncoderBlock.h"

#include <utility>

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
    // Each projection's weights are packed while the work before it runs.
    auto qkvPanels = qkv_.pack(pool, rows);
    attentionNorm_.apply(pool, x, rows, scratch.normed.data());
    qkv_.apply(pool, scratch.normed.data(), rows, scratch.qkv.data(), std::move(qkvPanels));
    auto outPanels = out_.pack(pool, rows);
    attention::sequence(pool, scratch.qkv.data(), rows, width_, heads_, scratch.attended.data(), scratch.attention);
    out_.applyAdding(pool, scratch.attended.data(), rows, x, std::move(outPanels));

    auto fc1Panels = fc1_.pack(pool, rows);
    mlpNorm_.apply(pool, x, rows, scratch.normed.data());
    auto fc2Panels = fc2_.pack(pool, rows);
    fc1_.applyGelu(pool, scratch.normed.data(), rows, scratch.hidden.data(), std::move(fc1Panels));
    fc2_.applyAdding(pool, scratch.hidden.data(), rows, x, std::move(fc2Panels));
}

}  // namespace platform::ml
