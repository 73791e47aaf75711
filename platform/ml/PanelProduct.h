#pragma once

#include <cstddef>

#include "platform/ml/CpuFeatures.h"
#include "platform/ml/DataType.h"

// Products of activations with weights packed into panels, for the encoder's large products (AVX-512 and
// AVX2; the plain form is a reference).
//
// sgemm packs both operands again in every call, and a product cut into tiles for the pool's threads
// packs the weights once per tile: for a model as narrow as tiny that packing took a fifth of the
// encoder. Here the weights are packed once per product (widened from 16 bits in the same pass) and the
// activations are read where they lie: the kernel broadcasts one activation at a time against a panel
// row of weights, so it needs no copy of them.
//
// A panel holds `panelWidth` outputs: for every input i, the weights of those outputs for input i, one
// after another (zeros past the last output).
namespace platform::ml::kernels {

constexpr std::size_t panelWidth = 32;
// Rows the kernel takes at a time: on AVX-512, 14 rows by two vectors of 16 outputs keep 28 sums in
// registers, with two for the panel row and one for the broadcast activation; AVX2's sixteen registers hold
// 6 rows by two vectors of 8, half a panel.
constexpr std::size_t panelTileRows = 14;
constexpr std::size_t panelTileRowsFor(InstructionSet set) { return set == InstructionSet::avx2 ? 6 : panelTileRows; }

// Activation rows this many floats apart (2 KB) or a multiple of it fall into a few first-level cache
// sets, fewer than a tile's 14 rows need: the kernel would miss that cache on every input, so it copies
// such rows a slice at a time, in every call. A buffer of rows of n floats the kernel is to read can
// space them readableStride(n) apart instead.
constexpr std::size_t aliasingStride = 512;
constexpr std::size_t readableStride(std::size_t n) { return n % aliasingStride == 0 ? n + 16 : n; }

constexpr std::size_t panelCount(std::size_t outputs) { return (outputs + panelWidth - 1) / panelWidth; }
// Floats the panels of a matrix of `outputs` rows of `inputs` weights take.
constexpr std::size_t panelFloats(std::size_t outputs, std::size_t inputs) {
    return panelCount(outputs) * panelWidth * inputs;
}

// Packs `count` (at most panelWidth) rows of `inputs` weights of `type` (a float type; rows[c] need not be
// aligned) into the panel at `panel` (inputs x panelWidth floats), widening 16-bit weights.
void packPanel(InstructionSet set, DataType type, const std::byte* const* rows, std::size_t count, std::size_t inputs,
               float* panel);

// What a product does to its sums once they are complete.
enum class Activation { none, gelu };

// The operands of y = activation(scale * x W^T + bias (+ y)): rows of `inputs` activations x, and W as
// panels, with panel p's row i at panels + p * panelStride + i * rowStride. Packed panels have rowStride
// panelWidth and panelStride panelWidth * inputs; a row-major inputs x outputs matrix (W^T as it lies,
// the attention's values) is read in place with rowStride its leading dimension and panelStride
// panelWidth, provided its rows can be read a whole panel wide.
struct PanelOperands {
    const float* x = nullptr;
    std::size_t ldx = 0;
    const float* panels = nullptr;
    std::size_t rowStride = panelWidth;
    std::size_t panelStride = 0;
    std::size_t inputs = 0;
    std::size_t outputs = 0;
    float* y = nullptr;
    std::size_t ldy = 0;
    float scale = 1.0f;
    const float* rowScales = nullptr;  // when set, row r's products are scaled by rowScales[r] too
    bool accumulate = true;            // add to y rather than overwrite it
    const float* bias = nullptr;       // when set, `outputs` values added to every row
    Activation activation = Activation::none;
};

// The product for rows [firstRow, firstRow + rows) of x and the outputs of panels [firstPanel, lastPanel).
// The AVX-512 and AVX2 forms need their instruction set; plain runs anywhere. However the rows and panels
// are cut up, each output's sum runs over the inputs in one order: the result does not depend on the cut.
void panelProduct(InstructionSet set, const PanelOperands& operands, std::size_t firstRow, std::size_t rows,
                  std::size_t firstPanel, std::size_t lastPanel);

}  // namespace platform::ml::kernels
