/*
 * Keeps the decoder's replaceable parts, runs single prediction steps, builds a window's chain of
 * logits filters and carries a progress callback's wish to stop back to its window. The model,
 * tokenizer and filters sit behind locks and are copied out on access, so a step works on what it
 * took at its start. Stopping crosses threads: sendProgress posts a job, the worker thread runs
 * the callback, and requestStop raises a flag in the early-stop table. That flag is written only
 * between openWindow and closeWindow for the same id, and windowsMutex_ keeps the set of open ids
 * and the table in agreement.
 */
#include "engine/Core/TextDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "engine/Core/CancellationError.h"
#include "engine/Core/Models/EngineDefaults.h"
#include "engine/Core/Models/ModelFeatureRecords.h"
#include "engine/Utilities/Logging.h"
#include "platform/ml/TextDecoderStep.h"
#include "support/AsyncPrediction.h"
#include "support/ModelFiles.h"

namespace sonara {

using platform::ml::MultiArray;
using Utilities = ferrox::ModelUtilities;
using Step = platform::ml::TextDecoderStep;

// Members are destroyed in reverse order of declaration, so progressWorker_, declared last, goes
// first and its thread is told to stop while the window table and the mutexes still exist. Keep it
// last when adding members.
TextDecoder::~TextDecoder() = default;

void TextDecoder::unloadModel() {
    setModel(nullptr);
    setPrefillData(nullptr);
    // The language filter was built for the logits size of the model being dropped, so it must go
    // too; the next detection builds one that fits the model loaded by then.
    std::lock_guard lock(languageFilterMutex_);
    languageLogitsFilter_.reset();
}

std::shared_ptr<const WhisperTokenizer> TextDecoder::tokenizer() const { return tokenizer_.get(); }

void TextDecoder::setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) {
    tokenizer_.replace(std::move(tokenizer));
}

std::shared_ptr<WhisperMLModel> TextDecoder::prefillData() const { return prefillData_.get(); }

void TextDecoder::setPrefillData(std::shared_ptr<WhisperMLModel> prefillData) {
    prefillData_.replace(std::move(prefillData));
}

bool TextDecoder::isModelMultilingual() const { return isModelMultilingual_.get(); }

void TextDecoder::setIsModelMultilingual(bool multilingual) { isModelMultilingual_.set(multilingual); }

std::optional<std::vector<std::shared_ptr<const LogitsFiltering>>> TextDecoder::logitsFilters() const {
    return logitsFilters_.get();
}

void TextDecoder::setLogitsFilters(std::optional<std::vector<std::shared_ptr<const LogitsFiltering>>> filters) {
    logitsFilters_.replace(std::move(filters));
}

bool TextDecoder::supportsWordTimestamps() const {
    return Utilities::getModelOutputDimension(model(), Step::alignmentWeights, 0).has_value();
}

// Logits have the shape [1, 1, V], so dimension 2 is the vocabulary size.
std::optional<std::int64_t> TextDecoder::logitsSize() const {
    return Utilities::getModelOutputDimension(model(), Step::logits, 2);
}

std::optional<std::int64_t> TextDecoder::kvCacheEmbedDim() const {
    return Utilities::getModelInputDimension(model(), Step::keyCache, 1);
}

std::optional<std::int64_t> TextDecoder::kvCacheMaxSequenceLength() const {
    return Utilities::getModelInputDimension(model(), Step::keyCache, 3);
}

std::optional<std::int64_t> TextDecoder::windowSize() const {
    return Utilities::getModelInputDimension(model(), Step::encoderOutput, 3);
}

std::optional<std::int64_t> TextDecoder::embedSize() const {
    return Utilities::getModelInputDimension(model(), Step::encoderOutput, 1);
}

std::optional<TextDecoderMLMultiArrayOutputType> TextDecoder::predictLogits(
    const TextDecoderMLMultiArrayInputType& inputs, std::stop_token stop) {
    auto prediction = predictLogits(inputs.inputIds, inputs.cacheLength, inputs.keyCache, inputs.valueCache,
                                    inputs.kvCacheUpdateMask, inputs.encoderOutputEmbeds, inputs.decoderKeyPaddingMask,
                                    stop);
    // Without a model the outer optional is still filled, so callers must test the logits inside
    // it, as detectLanguage does.
    if (!prediction) return TextDecoderMLMultiArrayOutputType{};
    return TextDecoderMLMultiArrayOutputType{std::move(prediction->first), std::move(prediction->second)};
}

std::optional<std::pair<std::optional<MultiArray>, std::optional<DecodingCache>>> TextDecoder::predictLogits(
    const MultiArray& inputIds, const MultiArray& cacheLength, const MultiArray& keyCache, const MultiArray& valueCache,
    const MultiArray& kvCacheUpdateMask, const MultiArray& encoderOutputEmbeds, const MultiArray& decoderKeyPaddingMask,
    std::stop_token stop) {
    // One read serves both the null check and the prediction, so a setModel or unloadModel on
    // another thread cannot swap the model between the two.
    const auto model = this->model();
    if (!model) return std::nullopt;
    const TextDecoderInput input(inputIds, cacheLength, keyCache, valueCache, kvCacheUpdateMask, encoderOutputEmbeds,
                                 decoderKeyPaddingMask);
    // This is the last look at the stop token: it is not handed to the prediction, and get() below
    // blocks until that has finished or thrown.
    checkCancellation(stop);
    const TextDecoderOutput output(ferrox::asyncPrediction(model, input.featureProvider()).get());
    return std::pair{output.logits(), DecodingCache{output.key_cache_updates(), output.value_cache_updates(),
                                                    output.alignment_heads_weights()}};
}

std::vector<std::shared_ptr<const LogitsFiltering>> TextDecoder::createLogitsFilters(
    const DecodingOptions& options, std::int64_t /*prefilledIndex*/, std::int64_t initialPromptIndex,
    const WhisperTokenizer& tokenizer) const {
    // This is a copy, so the filters appended below belong to one window and never pile up in the
    // decoder's own list. An unset list counts as empty.
    auto filters = logitsFilters().value_or(std::vector<std::shared_ptr<const LogitsFiltering>>{});
    const auto& special = tokenizer.specialTokens();
    if (options.suppressBlank) {
        // The token list holds the whole prompt when the first token is sampled, so the prompt length
        // is where blanks must be suppressed; the prefilled cache length is usually shorter.
        filters.push_back(std::make_shared<SuppressBlankFilter>(special, initialPromptIndex));
    }
    if (!options.suppressTokens.empty()) {
        // Ids from specialTokenBegin upwards are left out, so this option cannot suppress special
        // tokens. If specialTokenBegin were 100, the list 5, 99, 100 would become 5, 99.
        std::vector<std::int64_t> textTokens;
        std::copy_if(options.suppressTokens.begin(), options.suppressTokens.end(), std::back_inserter(textTokens),
                     [&](std::int64_t id) { return id < special.specialTokenBegin; });
        filters.push_back(std::make_shared<SuppressTokensFilter>(std::move(textTokens)));
    }
    if (!options.withoutTimestamps) {
        std::optional<std::int64_t> maxInitialTimestampIndex;
        if (options.maxInitialTimestamp) {
            // Converts the time into a count of 0.02 steps, rounding toward zero: 1.0 gives 50,
            // and 0.03 gives 1.5 and so 1.
            const float index = std::trunc(*options.maxInitialTimestamp / 0.02f);
            // 2^63 is exact in float; anything at or past it (or not finite) has no index.
            if (std::isfinite(index) && index >= -0x1p63f && index < 0x1p63f) {
                // Converting a float that is not finite or does not fit is undefined behaviour, so
                // only checked values get here; otherwise the limit stays unset. The lower bound
                // is inclusive because -2^63 is itself a valid 64-bit integer.
                maxInitialTimestampIndex = static_cast<std::int64_t>(index);
            }
        }
        filters.push_back(std::make_shared<TimestampRulesFilter>(special, initialPromptIndex, maxInitialTimestampIndex,
                                                                 isModelMultilingual()));
    }
    return filters;
}

namespace {

template <typename... Values>
std::string formatted(const char* format, Values... values) {
    // snprintf cuts longer text to 159 characters plus the terminator. The format arrives as a
    // plain pointer, so each argument's type must be matched to its specifier by hand.
    char line[160];
    std::snprintf(line, sizeof line, format, values...);
    return line;
}

}  // namespace

void TextDecoder::debugCaches(const DecodingInputs& decoderInputs, std::int64_t /*tokenIndex*/,
                              std::int64_t prefillSize) const {
    if (!Logging::enabled(Logging::LogLevel::debug)) return;
    Logging::debug("--------------- DECODER INPUTS DEBUG ---------------");
    Logging::debug(formatted("Cache Length: %2.0f Input Token: %4.0f", decoderInputs.cacheLength().widened(0),
                             decoderInputs.inputIds().widened(0)));
    Logging::debug("Key Cache | Val Cache | Align Cache | Update Mask | Decoder Mask | Position");
    const auto& alignment = decoderInputs.alignmentWeights();
    // With a rank 2 array, i * frames is the start of row i, so the table shows the first frame of
    // each row: with 1500 frames, row 2 reads element 3000. With another rank the step is 0 and
    // each row repeats element 0.
    const auto frames = alignment.rank() == 2 ? alignment.shape()[1] : 0;
    // A prefill of 3 prints rows 0 to 6; the cap stops the table at the end of the token context.
    const auto rows = std::min(prefillSize + 4, Constants::maxTokenContext);
    for (std::int64_t i = 0; i < rows; ++i) {
        Logging::debug(formatted("%9.6f | %9.6f | %9.6f | %11.0f | %12.0f | %d", decoderInputs.keyCache().widened(i),
                                 decoderInputs.valueCache().widened(i), alignment.widened(i * frames),
                                 decoderInputs.kvCacheUpdateMask().widened(i),
                                 decoderInputs.decoderKeyPaddingMask().widened(i), static_cast<int>(i)));
    }
}

// Registering the id and clearing its flag happen under one lock; otherwise a stop request landing
// between them would be overwritten with false.
void TextDecoder::openWindow(const ferrox::UUID& id) {
    std::lock_guard lock(windowsMutex_);
    openWindows_.insert(id);
    earlyStopActor_.set(false, id);
}

// Once the id is erased, a report still queued for this window can no longer raise a flag.
std::optional<bool> TextDecoder::closeWindow(const ferrox::UUID& id) {
    std::lock_guard lock(windowsMutex_);
    openWindows_.erase(id);
    return earlyStopActor_.remove(id);
}

void TextDecoder::requestStop(const ferrox::UUID& id) {
    std::lock_guard lock(windowsMutex_);
    // A callback may answer after its window has closed. Without this check it would write a flag
    // that no later closeWindow removes.
    if (openWindows_.contains(id)) earlyStopActor_.set(true, id);
}

void TextDecoder::sendProgress(const std::shared_ptr<const TranscriptionCallback>& callback,
                               TranscriptionProgress report, const ferrox::UUID& id, bool isPromptPosition) {
    // The job holds the decoder weakly, so queued reports do not keep it alive, but shares
    // ownership of the callback, which therefore outlives the decodeText call. The callback
    // pointer is dereferenced unchecked and must not be null.
    progressWorker_.post([decoder = weak_from_this(), callback, report = std::move(report), id, isPromptPosition] {
        const auto self = decoder.lock();
        if (!self) return;
        const auto answer = (*callback)(report);
        // During the forced prompt a false answer is ignored; the window goes on until a report
        // from a later position answers false.
        if (answer == false && !isPromptPosition) {
            Logging::debug("Early stopping");
            self->requestStop(id);
        }
    });
}

// requestStop runs inside the job, so once the wait is over the stop requests of those reports are
// in the table as well.
void TextDecoder::waitForProgressReports() { progressWorker_.waitUntilIdle(); }

std::size_t TextDecoder::windowsInProgress() const {
    std::lock_guard lock(windowsMutex_);
    return openWindows_.size();
}

}  // namespace sonara
