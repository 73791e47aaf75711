#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/ml/Half.h"
#include "platform/ml/ThreadPool.h"

// Scaled dot-product attention over several heads: head h owns channels h * d / heads ..< (h + 1) * d /
// heads, and every score is scaled by 1 / sqrt(d / heads).
namespace platform::ml::attention {

// Query rows per piece of work in sequence(); each slot's scratch holds this many rows of scores (a
// window's 1500 make 12 pieces per head, enough to keep every thread busy).
constexpr std::size_t queryBlock = 128;

// Buffers for sequence() over `rows` positions with a pool of `slots` slots.
struct SequenceScratch {
    SequenceScratch(std::size_t rows, std::size_t slots) : scores(slots, std::vector<float>(queryBlock * rows)) {}
    std::vector<std::vector<float>> scores;  // per slot, queryBlock x rows
    std::vector<float> keyPanels;            // every head's keys and values packed for the panel product
    std::vector<float> valuePanels;
};

// Self-attention over a whole sequence without a mask. qkv is [rows x 3d] (queries, keys, values side
// by side), out is [rows x d].
void sequence(ThreadPool& pool, const float* qkv, std::size_t rows, std::size_t d, std::size_t heads, float* out,
              SequenceScratch& scratch);

// The cache columns one decoding step attends to, read from its masks. A column whose additive padding
// is -10000 or less contributes nothing (its weight underflows to zero), so it is skipped and never
// read. Should every column be closed, all take part, as the plain formula has it.
class CacheColumns {
public:
    static constexpr float closed = -10000.0f;

    // updateColumn is where this step's own key and value stand in for the cache.
    void assign(const Half* padding, std::size_t length, std::size_t updateColumn);

    // Open cache columns other than the update column, as [begin, end) runs.
    const std::vector<std::pair<std::size_t, std::size_t>>& runs() const { return runs_; }
    std::size_t updateColumn() const { return update_; }
    bool updateOpen() const { return updateOpen_; }
    float padding(std::size_t column) const { return padding_[column]; }
    // Open columns in all, the update column included when open.
    std::size_t count() const { return count_; }

private:
    std::vector<std::pair<std::size_t, std::size_t>> runs_;
    std::vector<float> padding_;
    std::size_t update_ = 0;
    bool updateOpen_ = false;
    std::size_t count_ = 0;
};

// One query against a layer's cache rows: keys and values are [d x length] halves (row c is channel
// c of every position), with this step's own key and value at the update column. scores needs
// columns.count() floats per head. The heads are shared out among the threads.
void cachedStep(ThreadPool& pool, const float* q, const float* key, const float* value, const Half* keys,
                const Half* values, std::size_t length, const CacheColumns& columns, std::size_t d, std::size_t heads,
                float* scores, float* out);

// One query against fixed keys and values [frames x d] (the encoder's, for cross-attention). Leaves
// each head's attention weights in probabilities [heads x frames]. The frames are shared out among the
// threads (a head each would leave threads idle: tiny has 6, large-v3-turbo 20) in blocks, each block's
// weighted values summed into its own part of `partials`.
void crossStep(ThreadPool& pool, const float* q, const Half* keys, const Half* values, std::size_t frames,
               std::size_t d, std::size_t heads, float* probabilities, std::vector<float>& partials, float* out);

}  // namespace platform::ml::attention
