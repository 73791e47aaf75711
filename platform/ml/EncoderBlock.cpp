#include "platform/ml/EncoderBlock.h"

#include <algorithm>
#include <utility>

#include "platform/ml/Attention.h"
#include "platform/ml/Kernels.h"
#include "platform/ml/ParallelKernels.h"

namespace platform::ml {

std::size_t EncoderBlock::normedFloats(std::size_t rows, std::size_t width) {
    return std::max(rows * width, attention::sequenceKeyFloats(rows, width));
}

std::size_t EncoderBlock::workFloats(std::size_t rows, std::size_t width, std::size_t heads, std::size_t slots) {
    return std::max(rows * 3 * width + attention::sequenceScratchFloats(rows, width, heads, slots), rows * 4 * width);
}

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

void EncoderBlock::apply(ThreadPool& pool, float* x, std::size_t rows, float* normed, float* work) const {
    float* qkv = work;
    float* hidden = work;
    // Each projection's weights are packed while the work before it runs.
    auto qkvPanels = qkv_.pack(pool, rows);
    attentionNorm_.apply(pool, x, rows, normed);
    qkv_.apply(pool, normed, rows, qkv, std::move(qkvPanels));
    auto outPanels = out_.pack(pool, rows);
    attention::sequence(pool, qkv, rows, width_, heads_, normed, qkv + rows * 3 * width_);
    out_.applyAdding(pool, qkv, 3 * width_, rows, x, std::move(outPanels));

    auto fc1Panels = fc1_.pack(pool, rows);
    mlpNorm_.apply(pool, x, rows, normed);
    auto fc2Panels = fc2_.pack(pool, rows);
    fc1_.applyGelu(pool, normed, rows, hidden, std::move(fc1Panels));
    fc2_.applyAdding(pool, hidden, rows, x, std::move(fc2Panels));
}

}  // namespace platform::ml
