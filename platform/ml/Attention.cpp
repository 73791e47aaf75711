/*
 * Works out multi-head attention as scaled scores, a softmax over them and a weighted sum of
 * values, in three forms. sequence() handles a whole sequence and overwrites the queries with the
 * result, packing keys and values into panels where the panel kernel suits and calling gemm on
 * strided data otherwise. cachedStep() takes one query against the columns a CacheColumns has
 * picked, so assign() must have run for that step's padding. crossStep() takes one query against
 * fixed frames. Work is split by head, by block or by both.
 */
#include "platform/ml/Attention.h"

#include <algorithm>
#include <cmath>

#include "platform/ml/CpuFeatures.h"
#include "platform/ml/Kernels.h"
#include "platform/ml/PanelProduct.h"
#include "platform/ml/ParallelKernels.h"
#include "platform/ml/VectorKernels.h"

namespace platform::ml::attention {
namespace {

// The panel kernel, where it runs and the heads' width suits it; sgemm otherwise.
bool panelKernel(std::size_t d, std::size_t heads) {
    // Values are cut into headWidth / panelWidth panels, so a head width that is no multiple would
    // lose its last channels. sequenceScratchFloats() and sequence() both ask here, which keeps
    // the size of the scratch and its use in step.
    return bestInstructionSet() != InstructionSet::plain && (d / heads) % kernels::panelWidth == 0;
}

float scaleFor(std::size_t d, std::size_t heads) {
    // For d = 384 and 6 heads the head width is 64 and the scale 1 / 8 = 0.125.
    const std::size_t headWidth = d / heads;
    return 1.0f / std::sqrt(static_cast<float>(headWidth));
}

}  // namespace

std::size_t sequenceKeyFloats(std::size_t rows, std::size_t d) {
    return kernels::panelCount(rows) * kernels::panelWidth * d;
}

std::size_t sequenceScratchFloats(std::size_t rows, std::size_t d, std::size_t heads, std::size_t slots) {
    if (!panelKernel(d, heads)) return slots * plainQueryBlock * rows;
    return rows * d + slots * queryBlock * rows;
}

void sequence(ThreadPool& pool, float* qkv, std::size_t rows, std::size_t d, std::size_t heads, float* keys,
              float* scratch) {
    const std::size_t headWidth = d / heads, stride = 3 * d;
    const float scale = scaleFor(d, heads);
    const auto set = bestInstructionSet();
    // A piece reads its queries (its rows of its head's columns) before it writes its output over them,
    // and no other piece reads them.
    if (!panelKernel(d, heads)) {
        const std::size_t blocks = (rows + plainQueryBlock - 1) / plainQueryBlock;
        pool.parallelFor(heads * blocks, [&](std::size_t task, std::size_t slot) {
            const std::size_t head = task / blocks, first = (task % blocks) * plainQueryBlock;
            const std::size_t count = std::min(plainQueryBlock, rows - first);
            float* scores = scratch + slot * plainQueryBlock * rows;
            float* q = qkv + first * stride + head * headWidth;
            const float* k = qkv + d + head * headWidth;
            const float* v = qkv + 2 * d + head * headWidth;
            kernels::gemm(kernels::Transpose::no, kernels::Transpose::yes, count, rows, headWidth, scale, q, stride, k,
                          stride, 0.0f, scores, rows);
            for (std::size_t r = 0; r < count; ++r) kernels::softmax(scores + r * rows, rows);
            kernels::gemm(kernels::Transpose::no, kernels::Transpose::no, count, headWidth, rows, 1.0f, scores, rows, v,
                          stride, 0.0f, q, stride);
        });
        return;
    }
    // The panel product, with every head's keys and values packed once: read in place, a head's rows
    // lie 3d floats apart, and the values' product would touch a new page with nearly every input.
    const std::size_t keyPanels = kernels::panelCount(rows), headPanels = keyPanels * kernels::panelWidth * headWidth;
    const std::size_t valuePanels = headWidth / kernels::panelWidth;
    float* packedKeys = keys;
    float* packedValues = scratch;
    const std::size_t blocks = (rows + queryBlock - 1) / queryBlock;
    auto scoresOf = [&](std::size_t slot) { return packedValues + rows * d + slot * queryBlock * rows; };
    // Each task packs one key panel and the value rows of the same positions, so no two tasks
    // write the same floats. The products below read a head's panels whole, so packing must finish
    // first.
    pool.parallelFor(heads * keyPanels, [&](std::size_t task, std::size_t) {
        const std::size_t head = task / keyPanels, panel = task % keyPanels;
        const std::size_t first = panel * kernels::panelWidth, count = std::min(kernels::panelWidth, rows - first);
        const std::byte* keyRows[kernels::panelWidth];
        for (std::size_t c = 0; c < count; ++c) {
            keyRows[c] = reinterpret_cast<const std::byte*>(qkv + (first + c) * stride + d + head * headWidth);
        }
        kernels::packPanel(set, DataType::float32, keyRows, count, headWidth,
                           packedKeys + head * headPanels + panel * kernels::panelWidth * headWidth);
        // The values' panels are their rows cut into panel-wide pieces.
        float* values = packedValues + head * rows * headWidth;
        // Value panel p keeps its piece of row r at piece p * rows + r: with 1500 rows, panel 1
        // has row 2 at piece 1502. Positions thus run along the panel as the inputs of the second
        // product.
        for (std::size_t r = first; r < first + count; ++r) {
            const float* value = qkv + r * stride + 2 * d + head * headWidth;
            for (std::size_t p = 0; p < valuePanels; ++p) {
                std::copy_n(value + p * kernels::panelWidth, kernels::panelWidth,
                            values + (p * rows + r) * kernels::panelWidth);
            }
        }
    });
    pool.parallelFor(heads * blocks, [&](std::size_t task, std::size_t slot) {
        const std::size_t head = task / blocks, first = (task % blocks) * queryBlock;
        const std::size_t count = std::min(queryBlock, rows - first);
        float* scores = scoresOf(slot);
        float* q = qkv + first * stride + head * headWidth;
        // clang-format off
        kernels::panelProduct(set,
                              {.x = q, .ldx = stride, .panels = packedKeys + head * headPanels,
                               .panelStride = kernels::panelWidth * headWidth, .inputs = headWidth, .outputs = rows,
                               .y = scores, .ldy = rows, .scale = scale, .accumulate = false},
                              0, count, 0, keyPanels);
        // clang-format on
        // The softmax's last pass, the division by the sum, is left to the values' product.
        float inverseSums[queryBlock];
        // Scaling the sums afterwards gives the same weighting: exponentials 1 and 3 with values 2
        // and 6 sum to 20, and 20 * 1 / 4 = 5, just as 0.25 * 2 + 0.75 * 6.
        for (std::size_t r = 0; r < count; ++r) {
            inverseSums[r] = set == InstructionSet::avx512 ? kernels::vector512::exponentials(scores + r * rows, rows)
                                                           : kernels::vector::exponentials(scores + r * rows, rows);
        }
        // clang-format off
        kernels::panelProduct(set,
                              {.x = scores, .ldx = rows, .panels = packedValues + head * rows * headWidth,
                               .panelStride = rows * kernels::panelWidth, .inputs = rows, .outputs = headWidth,
                               .y = q, .ldy = stride, .rowScales = inverseSums, .accumulate = false},
                              0, count, 0, valuePanels);
        // clang-format on
    });
}

// Turns the padding into runs of columns to read. With padding 0, -10000, 0, 0, 0 and update
// column 3 the runs are [0, 1), [2, 3) and [4, 5), and count_ is 4 with the update column.
void CacheColumns::assign(const Half* padding, std::size_t length, std::size_t updateColumn) {
    runs_.clear();
    padding_.resize(length);
    halfToFloat({padding, length}, padding_);
    update_ = updateColumn;
    // Negated so that a NaN counts as open and reaches the scores, where a plain greater-than
    // would drop the column.
    auto open = [&](std::size_t column) { return !(padding_[column] <= closed); };
    bool any = false;
    // The update column counts here too: if it alone is open, runs_ stays empty and count_ is 1.
    for (std::size_t s = 0; s < length && !any; ++s) any = open(s);
    count_ = 0;
    for (std::size_t s = 0; s < length;) {
        if (s == update_ || (any && !open(s))) {
            ++s;
            continue;
        }
        std::size_t end = s;
        while (end < length && end != update_ && (!any || open(end))) ++end;
        runs_.emplace_back(s, end);
        count_ += end - s;
        s = end;
    }
    // An updateColumn at or past length matches no column, so the step's own key and value are
    // then left out.
    updateOpen_ = update_ < length && (!any || open(update_));
    if (updateOpen_) ++count_;
}

void cachedStep(ThreadPool& pool, const float* q, const float* key, const float* value, const Half* keys,
                const Half* values, std::size_t length, const CacheColumns& columns, std::size_t d, std::size_t heads,
                float* scores, float* out) {
    const std::size_t headWidth = d / heads, count = columns.count();
    const float scale = scaleFor(d, heads);
    pool.parallelFor(heads, [&](std::size_t head, std::size_t) {
        float* weights = scores + head * count;
        std::fill(weights, weights + count, 0.0f);
        // Scores laid out run after run, the update column last.
        for (std::size_t c = head * headWidth; c < (head + 1) * headWidth; ++c) {
            float* target = weights;
            for (const auto& [begin, end] : columns.runs()) {
                // Row c holds one channel for the positions in turn, so the dot products build up
                // channel by channel over contiguous halves. Runs close up in weights: with runs
                // [0, 1) and [2, 3), column 2 lands in slot 1.
                kernels::axpyHalf(q[c], keys + c * length + begin, target, end - begin);
                target += end - begin;
            }
        }
        float* target = weights;
        for (const auto& [begin, end] : columns.runs()) {
            for (std::size_t s = begin; s < end; ++s, ++target) *target = *target * scale + columns.padding(s);
        }
        // When the update column is open, the runs have filled count - 1 slots and target stands
        // at the last one, kept for it.
        if (columns.updateOpen()) {
            *target = kernels::dot(q + head * headWidth, key + head * headWidth, headWidth) * scale +
                      columns.padding(columns.updateColumn());
        }
        kernels::softmax(weights, count);
        for (std::size_t c = head * headWidth; c < (head + 1) * headWidth; ++c) {
            float sum = 0.0f;
            const float* source = weights;
            for (const auto& [begin, end] : columns.runs()) {
                sum += kernels::dotHalf(values + c * length + begin, source, end - begin);
                source += end - begin;
            }
            // source has passed the runs' weights and points at the update column's, which goes
            // with this step's value and not the cached one.
            if (columns.updateOpen()) sum += *source * value[c];
            out[c] = sum;
        }
    });
}

void crossStep(ThreadPool& pool, const float* q, const Half* keys, const Half* values, std::size_t frames,
               std::size_t d, std::size_t heads, float* probabilities, std::vector<float>& partials, float* out) {
    const std::size_t headWidth = d / heads;
    const float scale = scaleFor(d, heads);
    // Fixed blocks of frames, whatever the thread count: each block's scores, and its weighted values
    // summed into its own part, come out the same whichever thread takes it, and the parts are added in
    // order. Each key and value row is read whole, once, by one thread.
    constexpr std::size_t framesEach = 64;
    // 1500 frames give 24 blocks, the last with 1500 - 23 * 64 = 28 frames.
    const std::size_t blocks = (frames + framesEach - 1) / framesEach;
    thread_local std::vector<float> scaled;
    scaled.resize(d);
    // Scaling the query once scales its dot products alike, with d multiplications in place of one
    // per head and frame.
    for (std::size_t c = 0; c < d; ++c) scaled[c] = q[c] * scale;
    // A lambda does not capture a thread_local: naming `scaled` inside it would reach the worker's
    // own vector, so the caller's data goes in by pointer.
    const float* query = scaled.data();
    pool.parallelFor(blocks, [&](std::size_t block, std::size_t) {
        const std::size_t begin = block * framesEach, count = std::min(frames, begin + framesEach) - begin;
        for (std::size_t head = 0; head < heads; ++head) {
            const std::size_t channel = head * headWidth;
            kernels::dotHalfRows(keys + begin * d + channel, d, count, query + channel, headWidth,
                                 probabilities + head * frames + begin);
        }
    });
    // The softmax needs a head's scores over all frames, so it stands between the two passes over
    // blocks.
    pool.parallelFor(heads,
                     [&](std::size_t head, std::size_t) { kernels::softmax(probabilities + head * frames, frames); });

    // axpyHalfRows adds into the parts, so leftovers from an earlier call must be cleared.
    partials.assign(blocks * d, 0.0f);
    pool.parallelFor(blocks, [&](std::size_t block, std::size_t) {
        const std::size_t begin = block * framesEach, count = std::min(frames, begin + framesEach) - begin;
        float* sum = partials.data() + block * d;
        for (std::size_t head = 0; head < heads; ++head) {
            const std::size_t channel = head * headWidth;
            kernels::axpyHalfRows(probabilities + head * frames + begin, values + begin * d + channel, d, count,
                                  headWidth, sum + channel);
        }
    });
    std::fill(out, out + d, 0.0f);
    for (std::size_t block = 0; block < blocks; ++block) kernels::add(partials.data() + block * d, out, d);
}

}  // namespace platform::ml::attention
