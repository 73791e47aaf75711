#pragma once

#include <cstdint>
#include <vector>

#include "engine/Core/Models/DecodingInputsType.h"
#include "platform/ml/MultiArray.h"

namespace sonara {

// The text decoder's working set for one transcription run: the window's prompt and the nine arrays
// fed to the decoder model at every step. As the decoder creates them (E = key/value width, L =
// cache positions, W = encoder frames):
//   inputIds, cacheLength              [1]           int32
//   keyCache, valueCache               [1, E, 1, L]  float16
//   alignmentWeights                   [L, W]        float16, one row per token position
//   kvCacheUpdateMask                  [1, L]        int32, one-hot at the position the next step writes
//   decoderKeyPaddingMask              [1, L]        float16, 0 where attention may look, -10000 elsewhere
//   prefillKeyCache, prefillValueCache [1, E, 1, L]  float16, replaced by the cache-prefill output
//
// One object is shared by the transcription task and the decoder and changed in place, so it is held
// by pointer and never copied. The arrays are handles: the object shares them with whoever passed them
// in. Nothing here locks; one decoding uses the object at a time.
class DecodingInputs : public DecodingInputsType {
public:
    DecodingInputs(std::vector<std::int64_t> initialPrompt, platform::ml::MultiArray inputIds,
                   platform::ml::MultiArray cacheLength, platform::ml::MultiArray keyCache,
                   platform::ml::MultiArray valueCache, platform::ml::MultiArray alignmentWeights,
                   platform::ml::MultiArray kvCacheUpdateMask, platform::ml::MultiArray decoderKeyPaddingMask,
                   platform::ml::MultiArray prefillKeyCache, platform::ml::MultiArray prefillValueCache);

    DecodingInputs(const DecodingInputs&) = delete;
    DecodingInputs& operator=(const DecodingInputs&) = delete;

    std::vector<std::int64_t>& initialPrompt() override { return initialPrompt_; }
    const std::vector<std::int64_t>& initialPrompt() const override { return initialPrompt_; }
    platform::ml::MultiArray& inputIds() override { return inputIds_; }
    const platform::ml::MultiArray& inputIds() const override { return inputIds_; }
    platform::ml::MultiArray& cacheLength() override { return cacheLength_; }
    const platform::ml::MultiArray& cacheLength() const override { return cacheLength_; }
    virtual platform::ml::MultiArray& keyCache() { return keyCache_; }
    virtual const platform::ml::MultiArray& keyCache() const { return keyCache_; }
    virtual platform::ml::MultiArray& valueCache() { return valueCache_; }
    virtual const platform::ml::MultiArray& valueCache() const { return valueCache_; }
    virtual platform::ml::MultiArray& alignmentWeights() { return alignmentWeights_; }
    virtual const platform::ml::MultiArray& alignmentWeights() const { return alignmentWeights_; }
    virtual platform::ml::MultiArray& kvCacheUpdateMask() { return kvCacheUpdateMask_; }
    virtual const platform::ml::MultiArray& kvCacheUpdateMask() const { return kvCacheUpdateMask_; }
    virtual platform::ml::MultiArray& decoderKeyPaddingMask() { return decoderKeyPaddingMask_; }
    virtual const platform::ml::MultiArray& decoderKeyPaddingMask() const { return decoderKeyPaddingMask_; }
    virtual platform::ml::MultiArray& prefillKeyCache() { return prefillKeyCache_; }
    virtual const platform::ml::MultiArray& prefillKeyCache() const { return prefillKeyCache_; }
    virtual platform::ml::MultiArray& prefillValueCache() { return prefillValueCache_; }
    virtual const platform::ml::MultiArray& prefillValueCache() const { return prefillValueCache_; }

    // With S = prefilledCacheSize and N = maxTokenContext: cacheLength[0] becomes S; over positions
    // 0 ..< N the padding mask opens 0 ... S and closes the rest, and the update mask is one-hot at S
    // (at N - 1 when S >= N). Positions from N on and every other array stay as they are; N = 0 changes
    // only cacheLength. Values are stored in each array's own element type.
    //
    // Throws platform::ml::MultiArrayError, before writing anything, for a negative S or N, an N past
    // either mask, an empty cacheLength or an S its element type cannot hold.
    void reset(std::int64_t prefilledCacheSize, std::int64_t maxTokenContext) override;

private:
    std::vector<std::int64_t> initialPrompt_;
    platform::ml::MultiArray inputIds_;
    platform::ml::MultiArray cacheLength_;
    platform::ml::MultiArray keyCache_;
    platform::ml::MultiArray valueCache_;
    platform::ml::MultiArray alignmentWeights_;
    platform::ml::MultiArray kvCacheUpdateMask_;
    platform::ml::MultiArray decoderKeyPaddingMask_;
    platform::ml::MultiArray prefillKeyCache_;
    platform::ml::MultiArray prefillValueCache_;
};

}  // namespace sonara
