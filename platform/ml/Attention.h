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
// window's 1500 make 24 pieces per head, enough to keep every thread busy). Without the panel kernel,
// sgemm's sums depend on the shape of its block, and pieces keep the 128 rows they always had.
constexpr std::size_t queryBlock = 64;
constexpr std::size_t plainQueryBlock = 128;

// Floats of the two scratch areas sequence() takes for `rows` positions of width d with a pool of `slots`
// slots: `keys` holds every head's keys packed for the panel product, `scratch` their values packed
// likewise and each slot's scores.
std::size_t sequenceKeyFloats(std::size_t rows, std::size_t d);
std::size_t sequenceScratchFloats(std::size_t rows, std::size_t d, std::size_t heads, std::size_t slots);

// Self-attention over a whole sequence without a mask. qkv is [rows x 3d] (queries, keys, values side
// by side); each head's output takes the place of its queries, so afterwards the first d columns of
// every row hold the result.
void sequence(ThreadPool& pool, float* qkv, std::size_t rows, std::size_t d, std::size_t heads, float* keys,
              float* scratch);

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
