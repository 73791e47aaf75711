#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ml/Half.h"
#include "platform/ml/MultiArray.h"

namespace platform::ml {

// The cross-attention keys and values of every decoder layer for one encoder output, [frames x width]
// each, time-major, in float16 like the self-attention cache: every decoding step reads them all.
struct CrossAttentionCache {
    std::vector<std::vector<Half>> keys;
    std::vector<std::vector<Half>> values;
};

// Keeps the cross-attention caches of the last few encoder outputs, so a window's tokens compute them
// once. An entry is keyed by the array's storage id and mutation version: writing to the array makes a
// new version, and the entries of its older versions are dropped, as are those of arrays no handle is
// left to (a transcription's windows one after another keep one cache, not the last few: large-v3-turbo's
// takes 31 MB). Safe to use from several threads; callers asking for an entry being computed wait for it
// rather than compute it again.
class CrossAttentionMemo {
public:
    using Value = std::shared_ptr<const CrossAttentionCache>;
    using Compute = std::function<CrossAttentionCache(const MultiArray& encoderOutput)>;

    explicit CrossAttentionMemo(std::size_t capacity) : capacity_(capacity) {}

    // The entry of the array as it is now, computed when missing. An error of `compute` reaches every
    // caller waiting for that entry, and nothing is kept.
    Value get(const MultiArray& encoderOutput, const Compute& compute);

    std::size_t size() const;
    std::size_t computations() const;

private:
    struct Entry {
        std::uint64_t id;
        std::uint64_t version;
        std::weak_ptr<const void> array;  // the encoder output's storage
        std::shared_future<Value> value;
    };

    void forget(std::uint64_t id, std::uint64_t version);

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::list<Entry> entries_;  // most recently used first
    std::size_t computations_ = 0;
};

}  // namespace platform::ml
