#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "engine/Core/AudioEncoder.h"
#include "engine/Core/Configurations/DecodingOptions.h"
#include "engine/Core/Models/DecodingCache.h"
#include "engine/Core/Models/DecodingInputs.h"
#include "engine/Core/Models/DecodingResult.h"
#include "engine/Core/Models/TranscriptionCallbacks.h"
#include "engine/Core/Models/WhisperMLModel.h"
#include "engine/Core/Models/WhisperTokenizer.h"
#include "engine/Core/Text/LogitsFilter.h"
#include "engine/Core/Text/TokenSampler.h"
#include "platform/ml/Half.h"
#include "platform/ml/MultiArray.h"

namespace sonara {

// The inputs of one decoder step.
struct TextDecoderMLMultiArrayInputType {
    platform::ml::MultiArray inputIds;
    platform::ml::MultiArray cacheLength;
    platform::ml::MultiArray keyCache;
    platform::ml::MultiArray valueCache;
    platform::ml::MultiArray kvCacheUpdateMask;
    platform::ml::MultiArray encoderOutputEmbeds;
    platform::ml::MultiArray decoderKeyPaddingMask;
};

// The outputs of one decoder step.
struct TextDecoderMLMultiArrayOutputType {
    std::optional<platform::ml::MultiArray> logits;
    std::optional<DecodingCache> cache;
};

// Holds the optional "TextDecoderContextPrefill" model, which gives the key and value columns of the
// first prompt positions for a task and a language.
class TextDecoderContextPrefill : public WhisperMLModel {
public:
    TextDecoderContextPrefill() = default;

    MLModel model() const override { return model_.get(); }
    void setModel(MLModel model) override { model_.set(std::move(model)); }

private:
    ModelSlot model_;
};

// The text decoder stage. A conformer supplies the model-facing members; the input preparation, the
// prompt and cache prefill and the cache copies are shared here and reach the conformer only through
// its members. Operations on inputs work on a DecodingInputs and refuse any other DecodingInputsType.
class TextDecoding {
public:
    virtual ~TextDecoding() = default;

    virtual std::shared_ptr<const WhisperTokenizer> tokenizer() const = 0;
    virtual void setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) = 0;
    virtual std::shared_ptr<WhisperMLModel> prefillData() const = 0;
    virtual void setPrefillData(std::shared_ptr<WhisperMLModel> prefillData) = 0;
    virtual bool isModelMultilingual() const = 0;
    virtual void setIsModelMultilingual(bool multilingual) = 0;
    virtual bool supportsWordTimestamps() const = 0;
    virtual std::optional<std::int64_t> logitsSize() const = 0;
    virtual std::optional<std::vector<std::shared_ptr<const LogitsFiltering>>> logitsFilters() const = 0;
    virtual void setLogitsFilters(std::optional<std::vector<std::shared_ptr<const LogitsFiltering>>> filters) = 0;
    // E, S and W of the decoder model; nothing without a model.
    virtual std::optional<std::int64_t> kvCacheEmbedDim() const = 0;
    virtual std::optional<std::int64_t> kvCacheMaxSequenceLength() const = 0;
    virtual std::optional<std::int64_t> windowSize() const = 0;
    virtual std::optional<std::int64_t> embedSize() const = 0;

    // One decoder step; blocks until the model has run.
    virtual std::optional<TextDecoderMLMultiArrayOutputType> predictLogits(
        const TextDecoderMLMultiArrayInputType& inputs, std::stop_token stop = {}) = 0;

    // Decodes one window from the inputs' cache length on, feeding their initial prompt, and leaves the
    // inputs advanced to the state after the last step (the caller resets them before the next window).
    // `callback`, when given, hears one progress report per step and may stop the window early.
    virtual DecodingResult decodeText(const AudioEncoderOutputType& encoderOutput, DecodingInputsType& decoderInputs,
                                      TokenSampling& sampler, const DecodingOptions& options,
                                      const TranscriptionCallback& callback = {}, std::stop_token stop = {}) = 0;

    // One prediction at the start of transcript restricted to language tokens; the result carries only
    // the language, its log-probabilities and timings. `options` and `temperature` are not used: the
    // sampler has its own temperature.
    virtual DecodingResult detectLanguage(const AudioEncoderOutputType& encoderOutput,
                                          DecodingInputsType& decoderInputs, TokenSampling& sampler,
                                          const DecodingOptions& options, platform::ml::Half temperature,
                                          std::stop_token stop = {}) = 0;

    // New inputs holding `prompt` as given: ids and cache length [1] int32 at 0; key and value caches
    // [1, E, 1, S] float16 at 0; alignment weights [S, W] float16 at 0; update mask [1, S] int32 one-hot
    // at 0; padding mask [1, S] float16, 0 at 0 and -10000 elsewhere; prefill caches [1, E, 1, S].
    // Throws WhisperError::prepareDecoderInputsFailed "Unable to determine kvCacheEmbedDim",
    // "... kvCacheMaxSequenceLength" or "... encoderOutputDim" (in that order) when a dimension is
    // unknown, and likewise when S is below the decoding bound Constants::maxTokenContext.
    virtual std::unique_ptr<DecodingInputsType> prepareDecoderInputs(std::vector<std::int64_t> prompt);

    // Stores the window prompt in `decoderInputs`: [startOfPrevious + the last 111 `promptTokens`] +
    // startOfTranscript + [language, task when multilingual] + noTimestamps or timeTokenBegin + [the last
    // 112 `prefixTokens`], caller tokens kept only in 0 ..< specialTokenBegin. With `usePrefillCache`, a
    // prefill model and no `promptTokens`, the prefill model fills the first P cache columns,
    // cacheLength becomes P and positions 0 ... P open. Returns the same inputs.
    // Throws WhisperError::tokenizerUnavailable without a tokenizer, prepareDecoderInputsFailed for
    // inputs that are not a DecodingInputs, prefillFailed when P + 1 exceeds the cache, and the
    // prefill's own errors (CancellationError when stopped before it runs).
    virtual DecodingInputsType& prefillDecoderInputs(DecodingInputsType& decoderInputs,
                                                     const std::optional<DecodingOptions>& options,
                                                     std::stop_token stop = {});

    // One run of the prefill model; nothing without a prefill model or when an output is missing.
    virtual std::optional<DecodingCache> prefillKVCache(const platform::ml::MultiArray& task,
                                                        const platform::ml::MultiArray& language,
                                                        std::stop_token stop = {});

    // Copies the slices' columns into columns insertAtIndex ... of the [1, E, 1, S] float16 caches, each
    // array addressed through its own strides, rows spread over the shared thread pool. Throws
    // platform::ml::MultiArrayError before writing when ranks, element types, widths or the columns do
    // not fit.
    static void updateKVCache(platform::ml::MultiArray& keyTensor, const platform::ml::MultiArray& keySlice,
                              platform::ml::MultiArray& valueTensor, const platform::ml::MultiArray& valueSlice,
                              std::int64_t insertAtIndex);

    // Copies the [1, W] slice into row insertAtIndex + 1 of the [S, W] float16 alignment weights. Throws
    // platform::ml::MultiArrayError before writing when the shapes, types or the row do not fit.
    static void updateAlignmentWeights(platform::ml::MultiArray& alignmentTensor,
                                       const platform::ml::MultiArray& alignmentSlice, std::int64_t insertAtIndex);

protected:
    TextDecoding() = default;
};

}  // namespace sonara
