// Language detection: one prediction from the start-of-transcript token, restricted to language tokens.

#include <chrono>
#include <string>

#include "engine/Core/Models/EngineDefaults.h"
#include "engine/Core/Models/SpecialTokens.h"
#include "engine/Core/TextDecoder.h"
#include "engine/Utilities/Logging.h"
#include "engine/Utilities/WhisperError.h"
#include "platform/sys/Elapsed.h"

namespace sonara {

using platform::ml::DataType;
using platform::ml::Half;
using platform::ml::MultiArray;

namespace {

using Clock = std::chrono::steady_clock;

using platform::sys::secondsSince;

// Decodes a single id and strips the special-token marks, so the token written <|en|> becomes
// "en", the form that Constants::languageCodes is checked against.
std::string languageCode(const WhisperTokenizer& tokenizer, std::int64_t token) {
    const std::int64_t ids[] = {token};
    return trimmingSpecialTokenCharacters(tokenizer.decode(ids));
}

}  // namespace

// Shares the mutex with the build, so a call made during one waits for it. The returned pointer
// stays valid after unloadModel drops the decoder's own reference.
std::shared_ptr<const LanguageLogitsFilter> TextDecoder::languageLogitsFilter() const {
    std::lock_guard lock(languageFilterMutex_);
    return languageLogitsFilter_;
}

std::shared_ptr<const LanguageLogitsFilter> TextDecoder::languageFilter(const WhisperTokenizer& tokenizer,
                                                                        std::int64_t logitsDim) {
    // Built under the lock: a detection arriving meanwhile waits for this filter instead of building its own.
    std::lock_guard lock(languageFilterMutex_);
    // The arguments count only when the filter is built; later calls get the cached one until
    // unloadModel clears it.
    if (!languageLogitsFilter_) {
        languageLogitsFilter_ = std::make_shared<const LanguageLogitsFilter>(tokenizer.allLanguageTokens(), logitsDim,
                                                                             0);
    }
    return languageLogitsFilter_;
}

DecodingResult TextDecoder::detectLanguage(const AudioEncoderOutputType& encoderOutput,
                                           DecodingInputsType& decoderInputs, TokenSampling& sampler,
                                           const DecodingOptions& /*options*/, Half /*temperature*/,
                                           std::stop_token stop) {
    // The local pointer keeps this tokenizer alive and the same throughout the detection, even if
    // setTokenizer replaces it meanwhile.
    const auto tokenizer = this->tokenizer();
    if (!tokenizer) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
    const auto logitsDim = logitsSize();
    if (!logitsDim) throw WhisperError::modelsUnavailable("Failed to read logits size from model");

    const std::vector<std::int64_t> tokens{tokenizer->specialTokens().startOfTranscriptToken};
    // Log-probability 0 means probability 1 for the given start token, and keeps the two lists the
    // same length for the sampler.
    const std::vector<float> logProbs{0.0f};
    const auto filter = languageFilter(*tokenizer, *logitsDim);
    decoderInputs.inputIds().mutableData<std::int32_t>()[0] = static_cast<std::int32_t>(tokens.back());
    // Cache length 0 puts the start token at position 0, which must match the one column opened in
    // the masks below.
    decoderInputs.cacheLength().mutableData<std::int32_t>()[0] = 0;

    const auto predictionStart = Clock::now();
    Logging::debug("Detecting language...");
    auto* inputs = dynamic_cast<DecodingInputs*>(&decoderInputs);
    if (!inputs) throw WhisperError::prepareDecoderInputsFailed("DecodingInputsType must be DecodingInputs");
    // The prediction at position 0 sees position 0 only, whatever state the caller's masks are in.
    MultiArray updateMask(inputs->kvCacheUpdateMask().shape(), DataType::int32);
    MultiArray paddingMask(inputs->decoderKeyPaddingMask().shape(), DataType::float16);
    // The update mask ends as 1 in column 0 and 0 elsewhere; the padding mask as 0 in column 0 and
    // -10000 elsewhere, which hides those positions. The count checks avoid writing into an empty
    // array.
    updateMask.fill(std::int32_t{0});
    paddingMask.fill(Half::minusTenThousand());
    if (updateMask.count() > 0) updateMask.mutableData<std::int32_t>()[0] = 1;
    if (paddingMask.count() > 0) paddingMask.mutableData<Half>()[0] = Half::zero();

    auto output = predictLogits(TextDecoderMLMultiArrayInputType{inputs->inputIds(), inputs->cacheLength(),
                                                                 inputs->keyCache(), inputs->valueCache(), updateMask,
                                                                 encoderOutput, paddingMask},
                                stop);
    // An unloaded model also ends here, since predictLogits then returns an output with empty
    // logits.
    if (!output || !output->logits) {
        Logging::error("Unable to decode logits");
        throw WhisperError::decodingLogitsFailed("Unable to decode logits from the model output");
    }
    const auto predictionTime = secondsSince(predictionStart);

    // The filter works in place on the array the sampler reads next, so it has to run first;
    // otherwise a token that is no language could win.
    filter->filterLogits(*output->logits, tokens);
    const auto samplingStart = Clock::now();
    const auto sampled = sampler.update(tokens, *output->logits, logProbs);
    // The code below relies on this check: back() needs at least one token, and the loop reads a
    // log-probability for each token. Two tokens with one log-probability are rejected.
    if (sampled.tokens.empty() || sampled.logProbs.size() < sampled.tokens.size()) {
        throw WhisperError::decodingFailed("The sampler gave no token");
    }
    const auto samplingTime = secondsSince(samplingStart);

    DecodingResult result;
    const auto& languageTokens = tokenizer->allLanguageTokens();
    // The list also carries the start token, which the language check skips. The stored values are
    // natural logarithms: about -0.105 stands for a probability of 0.9.
    for (std::size_t i = 0; i < sampled.tokens.size(); ++i) {
        if (languageTokens.contains(sampled.tokens[i])) {
            result.languageProbs[languageCode(*tokenizer, sampled.tokens[i])] = sampled.logProbs[i];
        }
    }
    // The sampler appends its choice, so the last token is the detected language.
    result.language = languageCode(*tokenizer, sampled.tokens.back());
    if (Constants::languageCodes().contains(result.language)) {
        Logging::debug("Detected language: " + result.language);
    } else {
        Logging::error("Detected language " + result.language + " is not supported, defaulting to " +
                       std::string(Constants::defaultLanguageCode));
        // Only the language is replaced; languageProbs keeps its entry under the decoded code and
        // may have none for the default.
        result.language = std::string(Constants::defaultLanguageCode);
    }
    // The prediction time includes setting up the masks; the sampling time starts after the
    // language filter has run.
    result.timings = TranscriptionTimings{.decodingPredictions = predictionTime, .decodingSampling = samplingTime};
    return result;
}

}  // namespace sonara
