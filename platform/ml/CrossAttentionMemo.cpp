/*
 * Returns the cached cross-attention keys and values of an encoder output, computing them at most
 * once while their entry is kept. The first caller puts a shared future in the list under the
 * mutex, then computes with the mutex released; later callers find that future and block on it.
 * The list order doubles as the eviction order.
 */
#include "platform/ml/CrossAttentionMemo.h"

#include <exception>

namespace platform::ml {

CrossAttentionMemo::Value CrossAttentionMemo::get(const MultiArray& encoderOutput, const Compute& compute) {
    const std::uint64_t id = encoderOutput.id(), version = encoderOutput.version();
    std::promise<Value> promise;
    std::shared_future<Value> value;
    bool owner = false;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(entries_, [](const Entry& entry) { return entry.array.expired(); });
        for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
            if (entry->id == id && entry->version == version) {
                // splice relinks the node at the front without copying it, so eviction from the
                // back drops the least recently used entry.
                entries_.splice(entries_.begin(), entries_, entry);
                value = entry->value;
                break;
            }
        }
        if (!value.valid()) {
            // Versions only grow: an older version of this array cannot be asked for again.
            std::erase_if(entries_, [&](const Entry& entry) { return entry.id == id; });
            value = promise.get_future().share();
            entries_.push_front({id, version, encoderOutput.lifetime(), value});
            while (entries_.size() > capacity_) entries_.pop_back();
            ++computations_;
            owner = true;
        }
    }
    // Waiting happens outside the lock; otherwise one computation would block callers for other
    // arrays.
    if (!owner) return value.get();
    try {
        promise.set_value(std::make_shared<const CrossAttentionCache>(compute(encoderOutput)));
    } catch (...) {
        promise.set_exception(std::current_exception());
        // Waiters hold their own copies of the future, so they still get the error; a later call
        // starts afresh.
        forget(id, version);
    }
    return value.get();
}

void CrossAttentionMemo::forget(std::uint64_t id, std::uint64_t version) {
    std::lock_guard lock(mutex_);
    // The version is matched too, so a failed computation leaves a newer entry of the same array
    // alone.
    std::erase_if(entries_, [&](const Entry& entry) { return entry.id == id && entry.version == version; });
}

std::size_t CrossAttentionMemo::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::size_t CrossAttentionMemo::computations() const {
    std::lock_guard lock(mutex_);
    return computations_;
}

}  // namespace platform::ml
