#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/Core/TextDecoderProgressWorker.h"
#include "engine/Core/TextDecoding.h"
#include "support/EarlyStopActor.h"
#include "support/PropertyLock.h"
#include "support/UUID.h"

namespace sonara {

// The default text-decoder stage over the "TextDecoder" model: decodes one window a position at a time
// (forced prompt tokens, then model prediction, logits filters and the caller's sampler), advancing the
// inputs' cache and masks after every position, and detects the language with one restricted prediction.
//
// Hold it by std::shared_ptr: progress reports run on the decoder's own serial worker thread, which
// holds the decoder weakly, and a callback answering false stops the window through the decoder's
// early-stop table. Several windows may be decoded at once, each with its own inputs.
class TextDecoder : public TextDecoding, public WhisperMLModel, public std::enable_shared_from_this<TextDecoder> {
public:
    // The positions of a window run below this bound at most (one cache column short of the context).
    static constexpr std::int64_t maxDecodingPositions = 223;

    TextDecoder() = default;
    ~TextDecoder() override;
    TextDecoder(const TextDecoder&) = delete;
    TextDecoder& operator=(const TextDecoder&) = delete;

    MLModel model() const override { return model_.get(); }
    void setModel(MLModel model) override { model_.set(std::move(model)); }
    // Drops the model, the prefill holder and the language filter; tokenizer, multilingual flag and
    // the extra filters stay.
    void unloadModel() override;

    std::shared_ptr<const WhisperTokenizer> tokenizer() const override;
    void setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) override;
    std::shared_ptr<WhisperMLModel> prefillData() const override;
    void setPrefillData(std::shared_ptr<WhisperMLModel> prefillData) override;
    bool isModelMultilingual() const override;
    void setIsModelMultilingual(bool multilingual) override;
    // Filters of the engine's configuration; they run before the built-in ones of every window.
    std::optional<std::vector<std::shared_ptr<const LogitsFiltering>>> logitsFilters() const override;
    void setLogitsFilters(std::optional<std::vector<std::shared_ptr<const LogitsFiltering>>> filters) override;

    // Read from the model description at every access; nothing (false) without a model.
    bool supportsWordTimestamps() const override;                           // output "alignment_heads_weights" exists
    std::optional<std::int64_t> logitsSize() const override;                // "logits" dimension 2
    std::optional<std::int64_t> kvCacheEmbedDim() const override;           // "key_cache" dimension 1
    std::optional<std::int64_t> kvCacheMaxSequenceLength() const override;  // "key_cache" dimension 3
    std::optional<std::int64_t> windowSize() const override;                // "encoder_output_embeds" 3
    std::optional<std::int64_t> embedSize() const override;                 // "encoder_output_embeds" 1

    // One decoder step. Always gives an output; its logits and cache are empty without a model.
    // Throws CancellationError when stopped before the prediction, and the runtime's error unchanged.
    std::optional<TextDecoderMLMultiArrayOutputType> predictLogits(const TextDecoderMLMultiArrayInputType& inputs,
                                                                   std::stop_token stop = {}) override;
    // The prediction itself: logits and the step's key, value and (when the model has them) alignment
    // updates, each empty when the model did not give it; nothing without a model.
    virtual std::optional<std::pair<std::optional<platform::ml::MultiArray>, std::optional<DecodingCache>>>
    predictLogits(const platform::ml::MultiArray& inputIds, const platform::ml::MultiArray& cacheLength,
                  const platform::ml::MultiArray& keyCache, const platform::ml::MultiArray& valueCache,
                  const platform::ml::MultiArray& kvCacheUpdateMask,
                  const platform::ml::MultiArray& encoderOutputEmbeds,
                  const platform::ml::MultiArray& decoderKeyPaddingMask, std::stop_token stop = {});

    // Decodes one window from the inputs' cache length on (see TextDecoding). Throws
    // WhisperError::tokenizerUnavailable without a tokenizer, prepareDecoderInputsFailed for inputs
    // that are not a DecodingInputs or an empty prompt, decodingLogitsFailed for a step without logits
    // ("Unable to decode logits") or without cache updates ("Invalid model output"), decodingFailed
    // for a sampler that gives no token, CancellationError when stopped, and the model's and the
    // sampler's errors unchanged. The window's stop flag is removed however the call ends.
    DecodingResult decodeText(const AudioEncoderOutputType& encoderOutput, DecodingInputsType& decoderInputs,
                              TokenSampling& sampler, const DecodingOptions& options,
                              const TranscriptionCallback& callback = {}, std::stop_token stop = {}) override;

    // One prediction at position 0 from the start-of-transcript token, on fresh masks of its own (the
    // inputs' masks are left alone, their inputIds and cacheLength become the start token and 0),
    // restricted to language tokens. A code outside Constants::languageCodes becomes "en" with an error
    // line. Throws WhisperError::tokenizerUnavailable, modelsUnavailable ("Failed to read logits size
    // from model"), prepareDecoderInputsFailed, decodingLogitsFailed, CancellationError.
    DecodingResult detectLanguage(const AudioEncoderOutputType& encoderOutput, DecodingInputsType& decoderInputs,
                                  TokenSampling& sampler, const DecodingOptions& options,
                                  platform::ml::Half temperature, std::stop_token stop = {}) override;

    // The filters of one window, in order: the decoder's own, suppress-blank (sample begin: the prompt
    // length, so it acts at the first sampled position), suppress-tokens (text ids only), timestamp
    // rules (sample begin: the prompt length). A maximum initial timestamp whose index is not finite
    // or does not fit an integer counts as none.
    virtual std::vector<std::shared_ptr<const LogitsFiltering>> createLogitsFilters(
        const DecodingOptions& options, std::int64_t prefilledIndex, std::int64_t initialPromptIndex,
        const WhisperTokenizer& tokenizer) const;

    // The decoder-state table at debug level (rows 0 ..< min(prefillSize + 4, 224)); nothing unless
    // debug lines are delivered. `tokenIndex` is not used.
    virtual void debugCaches(const DecodingInputs& decoderInputs, std::int64_t tokenIndex,
                             std::int64_t prefillSize) const;

    // The language filter the first detection built; null until then and after an unload.
    std::shared_ptr<const LanguageLogitsFilter> languageLogitsFilter() const;

    // Blocks until every progress report handed to the worker so far has been delivered. Not from a
    // progress callback.
    void waitForProgressReports();

    // Windows being decoded right now; each holds one entry in the early-stop table.
    std::size_t windowsInProgress() const;

private:
    class Window;  // one decodeText call

    std::shared_ptr<const LanguageLogitsFilter> languageFilter(const WhisperTokenizer& tokenizer,
                                                               std::int64_t logitsDim);
    void openWindow(const ferrox::UUID& id);
    // Removes the window's flag; nothing when it had none.
    std::optional<bool> closeWindow(const ferrox::UUID& id);
    // Sets the window's stop flag, unless the window has already finished.
    void requestStop(const ferrox::UUID& id);
    void sendProgress(const std::shared_ptr<const TranscriptionCallback>& callback, TranscriptionProgress report,
                      const ferrox::UUID& id, bool isPromptPosition);

    ModelSlot model_;
    // Read and replaced from any thread; a replaced value is let go of outside the lock.
    ferrox::PropertyLock<std::shared_ptr<const WhisperTokenizer>> tokenizer_;
    ferrox::PropertyLock<std::shared_ptr<WhisperMLModel>> prefillData_;
    ferrox::PropertyLock<bool> isModelMultilingual_{false};
    ferrox::PropertyLock<std::optional<std::vector<std::shared_ptr<const LogitsFiltering>>>> logitsFilters_{
        std::vector<std::shared_ptr<const LogitsFiltering>>{}};

    mutable std::mutex languageFilterMutex_;  // held while the filter is built, so it is built once
    std::shared_ptr<const LanguageLogitsFilter> languageLogitsFilter_;

    ferrox::EarlyStopActor earlyStopActor_;
    mutable std::mutex windowsMutex_;  // makes "still open?" and the flag write one step
    std::unordered_set<ferrox::UUID> openWindows_;

    TextDecoderProgressWorker progressWorker_;
};

}  // namespace sonara
