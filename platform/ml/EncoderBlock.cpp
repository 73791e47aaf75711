/*
 * Updates a whole sequence of positions in place, first with self-attention and then with the MLP,
 * using two scratch areas the caller sizes through the static functions. Both areas are used
 * several times over, so each step may overwrite only what earlier steps have finished reading.
 * Weight packing is started ahead of the product that needs it, and the packed panels are moved
 * into that product.
 */
#include "platform/ml/EncoderBlock.h"

#include <algorithm>
#include <utility>

#include "platform/ml/Attention.h"
#include "platform/ml/Kernels.h"
#include "platform/ml/PanelProduct.h"
#include "platform/ml/ParallelKernels.h"

namespace platform::ml {

// The larger of two uses, not their sum, because the normalised rows and the packed keys are never
// needed together.
std::size_t EncoderBlock::normedFloats(std::size_t rows, std::size_t width) {
    return std::max(rows * width, attention::sequenceKeyFloats(rows, width));
}

// The first size is the attention stage, three widths per row plus its scratch; the second is the
// MLP's padded hidden rows, which replace it.
std::size_t EncoderBlock::workFloats(std::size_t rows, std::size_t width, std::size_t heads, std::size_t slots) {
    return std::max(rows * 3 * width + attention::sequenceScratchFloats(rows, width, heads, slots),
                    rows * kernels::readableStride(4 * width));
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
    // Its rows spaced so that fc2's panel kernel reads them where they lie.
    const std::size_t hiddenStride = kernels::readableStride(4 * width_);
    // Each projection's weights are packed while the work before it runs.
    auto qkvPanels = qkv_.pack(pool, rows);
    attentionNorm_.apply(pool, x, rows, normed);
    qkv_.apply(pool, normed, rows, qkv, std::move(qkvPanels));
    auto outPanels = out_.pack(pool, rows);
    // qkv_ has consumed `normed` by now, so its space is handed over for the packed keys. The
    // remaining scratch starts right after the rows x 3 width floats of qkv.
    attention::sequence(pool, qkv, rows, width_, heads_, normed, qkv + rows * 3 * width_);
    // The attention result is read from the first width floats of each qkv row, hence the input
    // stride of 3 width.
    out_.applyAdding(pool, qkv, rows, x, std::move(outPanels), {.ldx = 3 * width_});

    auto fc1Panels = fc1_.pack(pool, rows);
    mlpNorm_.apply(pool, x, rows, normed);
    auto fc2Panels = fc2_.pack(pool, rows);
    // `hidden` starts at the same address as `qkv`, so this must not run before out_ has added the
    // attention result to x.
    fc1_.applyGelu(pool, normed, rows, hidden, std::move(fc1Panels), {.ldy = hiddenStride});
    fc2_.applyAdding(pool, hidden, rows, x, std::move(fc2Panels), {.ldx = hiddenStride});
}

}  // namespace platform::ml
