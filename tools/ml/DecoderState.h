#pragma once

#include <cstdint>

#include "platform/ml/FeatureProvider.h"
#include "platform/ml/Model.h"
#include "platform/ml/MultiArray.h"

namespace tools::ml {

// The decoder inputs of one window, advanced one token at a time the way the engine does it: before the
// step at position t the cache length is t, the update mask is one-hot at t, the padding mask is open at
// 0 ..= t, and after the step its key and value columns are copied into column t of the caches.
class DecoderState {
public:
    // Inputs shaped after the text decoder model's description.
    explicit DecoderState(const platform::ml::Model& decoder);

    // Runs the step at the current position and moves on; returns the decoder's outputs.
    platform::ml::FeatureProvider step(std::int32_t token, const platform::ml::MultiArray& encoderOutput);

    // Copies prefill columns [1, E, 1, P] into columns 0 ..< P and moves to position P.
    void prefill(const platform::ml::MultiArray& keys, const platform::ml::MultiArray& values);

    // Returns to position `position`, keeping the cache columns below it.
    void rewind(std::int64_t position);

    std::int64_t position() const { return position_; }
    std::int64_t cacheLength() const { return length_; }
    platform::ml::FeatureProvider& inputs() { return inputs_; }
    platform::ml::MultiArray& keyCache() { return keyCache_; }
    platform::ml::MultiArray& valueCache() { return valueCache_; }

private:
    void open(std::int64_t position);
    void copyColumns(const platform::ml::MultiArray& source, platform::ml::MultiArray& cache, std::int64_t column);

    const platform::ml::Model& decoder_;
    std::int64_t rows_ = 0;
    std::int64_t length_ = 0;
    std::int64_t position_ = 0;
    platform::ml::MultiArray keyCache_;
    platform::ml::MultiArray valueCache_;
    platform::ml::MultiArray updateMask_;
    platform::ml::MultiArray paddingMask_;
    platform::ml::FeatureProvider inputs_;
};

}  // namespace tools::ml
