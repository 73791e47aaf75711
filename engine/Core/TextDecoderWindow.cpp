// The decoding loop of one window: forced prompt positions, prediction, filters, sampling, the cache and
// mask advance, progress reports and the early stop, then the window's result.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

#include "engine/Core/CancellationError.h"
#include "engine/Core/Models/EngineDefaults.h"
#include "engine/Core/Models/SpecialTokens.h"
#include "engine/Core/TextDecoder.h"
#include "engine/Utilities/CompressionRatio.h"
#include "engine/Utilities/Logging.h"
#include "engine/Utilities/WhisperError.h"
#include "platform/ml/ThreadPool.h"
#include "platform/sys/Elapsed.h"
#include "support/Rounding.h"

namespace sonara {

using platform::ml::Half;
using platform::ml::MultiArray;

namespace {

using Clock = std::chrono::steady_clock;

using platform::sys::secondsSince;

// The current date as "2001-01-01 00:00:00 +0000".
std::string dateText() {
    // The time is converted to UTC, which is why the format can carry a literal +0000. The text
    // takes 25 characters and a terminator, within the 32 of the buffer.
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc);
    return text;
}

// An empty span would divide 0 by 0 and give NaN. Callers keep at least one value: run() refuses
// an empty prompt, and finish() holds back one element when it skips the forced ones.
float average(std::span<const float> values) {
    return std::accumulate(values.begin(), values.end(), 0.0f) / static_cast<float>(values.size());
}

}  // namespace

// Holds the state of one decoding run, from the prompt to the result. It keeps references to the
// caller's inputs, sampler and options, so it must not outlive the decodeText call that builds it.
// A second run() on the same object would inherit the timings and flags of the first.
class TextDecoder::Window {
public:
    Window(TextDecoder& decoder, const WhisperTokenizer& tokenizer, const AudioEncoderOutputType& encoderOutput,
           DecodingInputsType& decoderInputs, TokenSampling& sampler, const DecodingOptions& options,
           const TranscriptionCallback& callback, std::stop_token stop)
        : decoder_(decoder),
          tokenizer_(tokenizer),
          special_(tokenizer.specialTokens()),
          encoderOutput_(encoderOutput),
          decoderInputs_(decoderInputs),
          inputs_(dynamic_cast<DecodingInputs*>(&decoderInputs)),
          sampler_(sampler),
          options_(options),
          stop_(std::move(stop)) {
        // The callback moves into shared ownership so that sendProgress can be handed a share of
        // it. An empty callback leaves the pointer null, and report() then returns at once.
        if (callback) callback_ = std::make_shared<const TranscriptionCallback>(callback);
    }

    DecodingResult run();

private:
    bool step(std::int64_t t);
    void forcePromptToken(std::int64_t t);
    TextDecoderMLMultiArrayOutputType predict(DecodingInputs& inputs, std::int64_t t);
    void advanceCache(DecodingInputs& inputs, const std::optional<DecodingCache>& cache, std::int64_t t);
    void report(std::int64_t t);
    void measureNoSpeech(const MultiArray& logits);
    void predictAtStartOfTranscript();
    DecodingResult finish();
    void logToken(const char* what, std::int64_t index, std::int64_t token) const;

    TextDecoder& decoder_;
    const WhisperTokenizer& tokenizer_;
    const SpecialTokens& special_;
    const AudioEncoderOutputType& encoderOutput_;
    DecodingInputsType& decoderInputs_;
    // The same object as decoderInputs_, or null when it is of another type. run() and finish()
    // tolerate null, while step() throws on it.
    DecodingInputs* inputs_;
    TokenSampling& sampler_;
    const DecodingOptions& options_;
    std::shared_ptr<const TranscriptionCallback> callback_;
    std::stop_token stop_;

    ferrox::UUID windowId_;
    std::vector<std::shared_ptr<const LogitsFiltering>> filters_;
    // Runs parallel to logProbs_: both start at the prompt's length and grow together, so one
    // index serves both.
    std::vector<std::int64_t> tokens_;
    std::vector<float> logProbs_;
    // The token that predict() feeds to the model next. It is set by forcePromptToken() or by the
    // sampler's last answer.
    std::int64_t nextToken_ = 0;
    // The first position the loop decodes, read from the cache length: 0 for an empty cache, or
    // the number of prefilled positions.
    std::int64_t startIndex_ = 0;
    std::int64_t promptLength_ = 0;
    // Stays -1 when the prompt has no start-of-transcript token; no position matches it then, and
    // the no-speech probability remains 0.
    std::int64_t startOfTranscriptIndex_ = -1;
    float noSpeechProb_ = 0;
    bool isFirstTokenLogProbTooLow_ = false;
    // Set once a step has delivered alignment weights. Without it, finish() leaves them out of the
    // result's cache, since the array would hold nothing from the model.
    bool hasAlignmentWeights_ = false;
    TranscriptionTimings timings_;
};

DecodingResult TextDecoder::decodeText(const AudioEncoderOutputType& encoderOutput, DecodingInputsType& decoderInputs,
                                       TokenSampling& sampler, const DecodingOptions& options,
                                       const TranscriptionCallback& callback, std::stop_token stop) {
    const auto tokenizer = this->tokenizer();
    if (!tokenizer) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
    if (callback && weak_from_this().expired()) {
        throw std::logic_error("A TextDecoder reports progress only while it is held by a std::shared_ptr");
    }
    // The window's own parallel work (the cache copies) keeps to the threads its predictions may use.
    const auto model = this->model();
    // The limit has to live until run() returns, so it is a named local and not a temporary. With
    // no model loaded it is given no thread count.
    const platform::ml::ThreadPool::Limit limit(model ? model->threads() : std::nullopt);
    return Window(*this, *tokenizer, encoderOutput, decoderInputs, sampler, options, callback, std::move(stop)).run();
}

// Seeds the token history from the prompt, opens the window, steps until a stop condition or the
// position bound, and builds the result. The window's early-stop entry is released on success and
// on failure alike.
DecodingResult TextDecoder::Window::run() {
    const auto& prompt = decoderInputs_.initialPrompt();
    if (prompt.empty()) throw WhisperError::prepareDecoderInputsFailed("The decoder inputs hold no prompt");
    const auto& cacheLength = decoderInputs_.cacheLength();
    // An empty cache length array becomes -1 and is refused below along with negative lengths,
    // before any window is opened.
    startIndex_ = cacheLength.count() > 0 ? cacheLength.data<std::int32_t>()[0] : -1;
    if (startIndex_ < 0) {
        throw WhisperError::prepareDecoderInputsFailed("Invalid cache length " + std::to_string(startIndex_));
    }
    promptLength_ = static_cast<std::int64_t>(prompt.size());
    tokens_ = prompt;
    // Forced tokens count with log-probability 0, which keeps the two lists aligned: a prompt of 4
    // gives 4 zeros, and the first sampled value lands at index 4.
    logProbs_.assign(prompt.size(), 0.0f);
    // Matters when the loop starts past the prompt: with 4 prompt tokens and a cache length of 4,
    // nothing is forced and this token is the first one fed.
    nextToken_ = prompt.back();
    filters_ = decoder_.createLogitsFilters(options_, startIndex_, promptLength_, tokenizer_);

    auto endBound = std::min(options_.sampleLength, maxDecodingPositions);
    if (inputs_) {
        // A step at t writes mask entries t and t + 1; masks shorter than the bound end the window early.
        const auto masks = std::min(inputs_->kvCacheUpdateMask().count(), inputs_->decoderKeyPaddingMask().count());
        // With masks of 448 entries the bound is at most 447, so the last step is t = 446 and
        // writes entries 446 and 447.
        endBound = std::min(endBound, masks - 1);
    }
    Logging::debug("Running main loop for a maximum of " + std::to_string(endBound) +
                   " iterations, starting at index " + std::to_string(startIndex_));

    // The token need not be first: a prompt with earlier text carries that text ahead of it.
    const auto sot = std::find(prompt.begin(), prompt.end(), special_.startOfTranscriptToken);
    if (sot != prompt.end()) startOfTranscriptIndex_ = sot - prompt.begin();

    // Opened outside the try block, so a failure here does not lead to closing a window that was
    // never opened.
    decoder_.openWindow(windowId_);
    try {
        // The no-speech probability is read at the start-of-transcript position; a prefilled cache skips it.
        if (startOfTranscriptIndex_ >= 0 && startOfTranscriptIndex_ < startIndex_) predictAtStartOfTranscript();
        // A start at or beyond the bound runs no step, and finish() then works on the prompt
        // alone.
        for (auto t = startIndex_; t < endBound; ++t) {
            if (step(t)) break;
        }
        return finish();
    } catch (...) {
        // Also reached when finish() throws after its own close, so the answer of this call is
        // ignored.
        decoder_.closeWindow(windowId_);
        throw;
    }
}

void TextDecoder::Window::logToken(const char* what, std::int64_t index, std::int64_t token) const {
    // Checked first, because decoding the token to text and joining the strings would otherwise
    // cost time at each step.
    if (!Logging::enabled(Logging::LogLevel::debug)) return;
    const std::int64_t ids[] = {token};
    Logging::debug(std::string(what) + " tokenIndex: " + std::to_string(index) + ", token: " + std::to_string(token) +
                   ", text: " + tokenizer_.decode(ids));
}

// Makes the prompt's token at t the next input, whatever the model predicted one step earlier. The
// exception is a timestamp in the last prompt position. If the time tokens begin at B, a prompt of
// 4 ending in B and a prediction of B + 50 at t = 2 put B + 50 into tokens_[3], where the filters
// and the sampler see it too.
void TextDecoder::Window::forcePromptToken(std::int64_t t) {
    const auto index = static_cast<std::size_t>(t);
    const bool lastPromptPosition = t == promptLength_ - 1;
    if (lastPromptPosition && tokens_[index] >= special_.timeTokenBegin && nextToken_ >= special_.timeTokenBegin) {
        // The timestamp the model predicted at the previous position wins over the prompt's.
        tokens_[index] = nextToken_;
        logToken("Skipping prompt", t, nextToken_);
    } else {
        nextToken_ = tokens_[index];
        logToken("Forcing prompt", t, nextToken_);
    }
}

// Writes the token and the position into the input arrays, then runs the model. nextToken_ and
// both masks must already be set for t. Both arrays are rewritten on each call, so nothing has to
// restore them between predictions.
TextDecoderMLMultiArrayOutputType TextDecoder::Window::predict(DecodingInputs& inputs, std::int64_t t) {
    inputs.inputIds().mutableData<std::int32_t>()[0] = static_cast<std::int32_t>(nextToken_);
    inputs.cacheLength().mutableData<std::int32_t>()[0] = static_cast<std::int32_t>(t);
    if (t <= startIndex_ + 3) decoder_.debugCaches(inputs, t, startIndex_);

    const auto predictionStart = Clock::now();
    // Cancellation surfaces here as an exception, before the costly model call, so a cancelled
    // window stops at its next prediction at the latest.
    checkCancellation(stop_);
    auto output = decoder_.predictLogits(TextDecoderMLMultiArrayInputType{inputs.inputIds(), inputs.cacheLength(),
                                                                          inputs.keyCache(), inputs.valueCache(),
                                                                          inputs.kvCacheUpdateMask(), encoderOutput_,
                                                                          inputs.decoderKeyPaddingMask()},
                                         stop_);
    if (!output || !output->logits) throw WhisperError::decodingLogitsFailed("Unable to decode logits");
    timings_.decodingPredictions += secondsSince(predictionStart);
    return std::move(*output);
}

// The probability of the no-speech token among the raw logits (before any filter), at temperature 0: how
// Whisper models say that a window holds no speech.
void TextDecoder::Window::measureNoSpeech(const MultiArray& logits) {
    const auto values = logits.data<Half>();
    const auto token = static_cast<std::size_t>(special_.noSpeechToken);
    // An id outside the logits leaves the probability unchanged. A negative id turns into a huge
    // unsigned value and is caught by the same test.
    if (token >= values.size()) return;
    float largest = -std::numeric_limits<float>::infinity();
    for (const auto value : values) largest = std::max(largest, value.toFloat());
    double sum = 0;
    // Subtracting the largest logit keeps each exponential at or below 1, so the sum cannot
    // overflow. For logits 100 and 98 the terms are 1 and about 0.135, which gives the second
    // token about 0.119.
    for (const auto value : values) sum += std::exp(static_cast<double>(value.toFloat() - largest));
    const double probability = std::exp(static_cast<double>(values[token].toFloat() - largest)) / sum;
    // If the largest logit is infinite, the subtraction yields NaN; the window then counts as
    // having no measurable silence.
    noSpeechProb_ = std::isfinite(probability) ? static_cast<float>(probability) : 0.0f;
}

// One decoder step at the start-of-transcript position, for its logits alone: the masks are opened up to
// that position for the step and restored after it, and the cache is left as the prefill wrote it.
void TextDecoder::Window::predictAtStartOfTranscript() {
    if (!inputs_) return;
    auto update = inputs_->kvCacheUpdateMask().mutableData<std::int32_t>();
    auto padding = inputs_->decoderKeyPaddingMask().mutableData<Half>();
    const auto at = static_cast<std::size_t>(startOfTranscriptIndex_);
    // A position outside either mask is skipped before anything is changed, and the probability
    // keeps its initial 0.
    if (at >= update.size() || at >= padding.size()) return;
    // The masks' storage is shared with the caller's inputs: their contents are put back in place.
    struct Restore {
        std::span<std::int32_t> update;
        std::span<Half> padding;
        std::vector<std::int32_t> savedUpdate;
        std::vector<Half> savedPadding;
        std::int64_t& nextToken;
        std::int64_t savedToken;
        // A destructor does the restoring, so the masks and nextToken_ also come back when
        // predict() throws, for example on cancellation.
        ~Restore() {
            std::copy(savedUpdate.begin(), savedUpdate.end(), update.begin());
            std::copy(savedPadding.begin(), savedPadding.end(), padding.begin());
            nextToken = savedToken;
        }
    } restore{update,     padding,   {update.begin(), update.end()}, {padding.begin(), padding.end()},
              nextToken_, nextToken_};
    std::fill(update.begin(), update.end(), 0);
    update[at] = 1;
    // Zero opens a position and minus ten thousand closes it. With the token at index 0, only
    // entry 0 is open and the prefilled positions after it are hidden from this step.
    for (std::size_t p = 0; p < padding.size(); ++p) padding[p] = p <= at ? Half::zero() : Half::minusTenThousand();
    nextToken_ = special_.startOfTranscriptToken;
    // The output is a temporary that lives until the call ends, which is long enough to read its
    // logits. Its cache part is dropped, so the prefilled columns stay as they were.
    measureNoSpeech(*predict(*inputs_, startOfTranscriptIndex_).logits);
}

// Stores the model's new column at t and moves the masks on to t + 1. After t = 5, entry 6 of the
// padding mask is open and the update mark has moved from 5 to 6. The bound set in run() keeps t +
// 1 inside both masks.
void TextDecoder::Window::advanceCache(DecodingInputs& inputs, const std::optional<DecodingCache>& cache,
                                       std::int64_t t) {
    const auto cachingStart = Clock::now();
    if (!cache || !cache->keyCache || !cache->valueCache) {
        throw WhisperError::decodingLogitsFailed("Invalid model output");
    }
    // Comes before the mask changes: if a slice has the wrong shape this throws, and the masks
    // still describe position t.
    updateKVCache(inputs.keyCache(), *cache->keyCache, inputs.valueCache(), *cache->valueCache, t);
    const auto position = static_cast<std::size_t>(t);
    inputs.decoderKeyPaddingMask().mutableData<Half>()[position + 1] = Half::zero();
    auto updateMask = inputs.kvCacheUpdateMask().mutableData<std::int32_t>();
    updateMask[position] = 0;
    updateMask[position + 1] = 1;
    if (cache->alignmentWeights) {
        // This writes row t + 1, not t, because the weights belong to the token just predicted.
        updateAlignmentWeights(inputs.alignmentWeights(), *cache->alignmentWeights, t);
        hasAlignmentWeights_ = true;
    }
    timings_.decodingKvCaching += secondsSince(cachingStart);
    timings_.totalKVUpdateRuns += 1;
}

// Sends a snapshot of the window so far. skipSpecialTokens affects the text only; the token list
// stays whole. The average still includes the prompt's zeros, so it differs from the one finish()
// computes.
void TextDecoder::Window::report(std::int64_t t) {
    if (!callback_) return;
    const auto shown = options_.skipSpecialTokens ? textTokens(tokens_, special_.specialTokenBegin) : tokens_;
    TranscriptionProgress progress{.timings = timings_,
                                   .text = tokenizer_.decode(shown),
                                   .tokens = tokens_,
                                   .temperature = std::nullopt,
                                   .avgLogprob = average(logProbs_),
                                   .compressionRatio = TextUtilities::compressionRatio(tokens_),
                                   .windowId = 0};
    // The last argument is true while a prompt token is still to be forced after this position:
    // with a prompt of 4, at t = 0 to 2.
    decoder_.sendProgress(callback_, std::move(progress), windowId_, t < promptLength_ - 1);
}

// One position; true when the window ends here.
bool TextDecoder::Window::step(std::int64_t t) {
    // The order matters: the prompt token is forced before the prediction, the no-speech value is
    // read before filtering, and the stop tests come before the new token is stored.
    const auto stepStart = Clock::now();
    if (t < promptLength_) forcePromptToken(t);
    if (!inputs_) throw WhisperError::prepareDecoderInputsFailed("DecodingInputsType must be DecodingInputs");

    auto output = predict(*inputs_, t);
    if (t == startOfTranscriptIndex_) measureNoSpeech(*output.logits);
    const auto filteringStart = Clock::now();
    // The filters work in sequence on one logits array, which the sampler reads next. They see the
    // tokens up to this position, without the one about to be chosen.
    for (const auto& filter : filters_) filter->filterLogits(*output.logits, tokens_);
    timings_.decodingFiltering += secondsSince(filteringStart);

    const auto samplingStart = Clock::now();
    const auto sampled = sampler_.update(tokens_, *output.logits, logProbs_);
    if (sampled.tokens.empty() || sampled.logProbs.empty()) {
        throw WhisperError::decodingFailed("The sampler gave no token");
    }
    nextToken_ = sampled.tokens.back();
    const auto nextLogProb = sampled.logProbs.back();
    logToken("Predicted next", t + 1, nextToken_);
    timings_.decodingSampling += secondsSince(samplingStart);

    // Tested at the first decoded position alone. A value below the threshold ends the window in
    // this step and is passed on to the fallback decision.
    if (t == startIndex_ && options_.firstTokenLogProbThreshold && nextLogProb < *options_.firstTokenLogProbThreshold) {
        isFirstTokenLogProbTooLow_ = true;
    }
    const auto countStep = [&] {
        // Counted from the start of filtering, so it leaves out the prediction but includes
        // sampling, the cache advance and the progress report.
        timings_.decodingNonPrediction += secondsSince(filteringStart);
        timings_.decodingLoop += secondsSince(stepStart);
        timings_.totalDecodingLoops += 1;
    };
    // On these exits the newly sampled token is not appended and the cache is not advanced;
    // finish() gives the sampler the history without it. The size test ends the window once the
    // history holds maxDecodingPositions tokens.
    if (sampled.completed || tokens_.size() > std::size_t(maxDecodingPositions - 1) || isFirstTokenLogProbTooLow_) {
        countStep();
        return true;
    }

    // Predictions made inside the prompt are not stored. With a prompt of 4, the results at t = 0
    // to 2 are dropped and the one at t = 3 becomes tokens_[4].
    if (t >= promptLength_ - 1) {
        tokens_.push_back(nextToken_);
        logProbs_.push_back(nextLogProb);
    }
    advanceCache(*inputs_, output.cache, t);
    report(t);
    countStep();

    if (t == startIndex_) {
        Logging::debug("Found first token at: " + dateText());
        timings_.firstTokenTime = currentAbsoluteTime();
    }
    // Read after the token is stored and reported, so an early stop keeps the token of this step.
    return decoder_.earlyStopActor_.get(windowId_);
}

DecodingResult TextDecoder::Window::finish() {
    // A missing flag is only logged, since the decoded tokens are still usable.
    if (!decoder_.closeWindow(windowId_)) {
        Logging::error("Early stop flag not found for window: " + windowId_.uuidString());
    }
    std::optional<DecodingCache> cache;
    if (inputs_) {
        cache = DecodingCache{inputs_->keyCache(), inputs_->valueCache(),
                              hasAlignmentWeights_ ? std::optional(inputs_->alignmentWeights()) : std::nullopt};
    }

    const auto final = sampler_.finalize(tokens_, logProbs_);
    // The slice below takes one log-probability for each token, so a shorter list would be read
    // past its end.
    if (final.tokens.empty() || final.logProbs.size() < final.tokens.size()) {
        throw WhisperError::decodingFailed("The sampler's final tokens lack log-probabilities");
    }
    const auto& all = final.tokens;
    // Cuts away what precedes the start-of-transcript token and what follows the first end token
    // after it. Ids [P, a, S, x, E, y], with S the start and E the end, become [S, x, E], and
    // first is 2. If either token is missing, that side is not cut.
    const auto sot = std::find(all.begin(), all.end(), special_.startOfTranscriptToken);
    const auto begin = sot == all.end() ? all.begin() : sot;
    const auto eot = std::find(begin, all.end(), special_.endToken);
    const auto end = eot == all.end() ? all.end() : eot + 1;
    const auto first = static_cast<std::size_t>(begin - all.begin());
    const std::vector<std::int64_t> tokens(begin, end);
    const std::vector<float> logProbs(final.logProbs.begin() + std::ptrdiff_t(first),
                                      final.logProbs.begin() + std::ptrdiff_t(first + tokens.size()));

    DecodingResult result;
    // The average over what the model chose (the text, the timestamps and the closing end token), as the
    // Whisper family defines it: the prompt's forced positions, each counted with 0, would pull every window
    // towards 0 and keep the log-probability and silence thresholds from ever acting on a short window.
    const auto forced = std::min(logProbs.size() - 1,
                                 static_cast<std::size_t>(
                                     std::max<std::int64_t>(promptLength_ - std::int64_t(first), 0)));
    result.avgLogProb = average(std::span<const float>(logProbs).subspan(forced));
    for (std::size_t i = 0; i < tokens.size(); ++i) result.tokenLogProbs.push_back({{tokens[i], logProbs[i]}});
    result.compressionRatio = TextUtilities::compressionRatio(textTokens(tokens, special_.specialTokenBegin));
    const auto* greedy = dynamic_cast<const GreedyTokenSampler*>(&sampler_);
    // Rounding to 3 places hides the error of a narrow float: 0.19995 is reported as 0.2.
    result.temperature = greedy ? ferrox::rounded(greedy->temperature().toFloat(), 3) : options_.temperature;

    const auto& languageTokens = tokenizer_.allLanguageTokens();
    const auto language = std::find_if(tokens.begin(), tokens.end(),
                                       [&](std::int64_t id) { return languageTokens.contains(id); });
    // The requested language wins over a language token in the output. It carries probability 0
    // because nothing was measured for it, as does the default language.
    if (options_.language) {
        result.language = *options_.language;
        result.languageProbs = {{result.language, 0.0f}};
    } else if (language != tokens.end()) {
        const std::int64_t ids[] = {*language};
        result.language = trimmingSpecialTokenCharacters(tokenizer_.decode(ids));
        result.languageProbs = {{result.language, logProbs[std::size_t(language - tokens.begin())]}};
    } else {
        result.language = std::string(Constants::defaultLanguageCode);
        result.languageProbs = {{result.language, 0.0f}};
    }

    result.text = tokenizer_.decode(tokens);
    Logging::debug("Completed window: " + result.text);
    result.noSpeechProb = noSpeechProb_;
    // Needs the compression ratio and average set above, so it must stay after them.
    result.fallback = DecodingFallback::make(options_, isFirstTokenLogProbTooLow_, noSpeechProb_,
                                             result.compressionRatio, result.avgLogProb);
    result.tokens = tokens;
    result.cache = std::move(cache);
    result.timings = timings_;
    return result;
}

}  // namespace sonara
