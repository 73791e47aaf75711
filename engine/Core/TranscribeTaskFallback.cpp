// The temperature fallback of one window: decode at the base temperature, and again at higher ones
// while the decoder judges the result unusable.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>

#include "engine/Core/Text/TokenSampler.h"
#include "engine/Core/TranscribeTask.h"
#include "engine/Core/TranscribeTaskRun.h"
#include "engine/Utilities/Logging.h"
#include "engine/Utilities/WhisperError.h"

namespace sonara {

using platform::ml::Half;
using transcribetask::Clock;
using transcribetask::secondsSince;

namespace {

// The shortest plain decimal that reads back as the same half: 0.0, 0.2, 0.5996, 1.0.
std::string describeHalf(Half value) {
    const float f = value.toFloat();
    if (!std::isfinite(f)) return Logging::describe(f);
    char buffer[64];
    // Tries ever more decimals until the text rounds back to the same half. The half nearest 0.2
    // is 0.199951171875: "0" fails, "0.2" reads back as that half and ends the loop. Every finite
    // half is a multiple of 2^-24, so 24 decimals write it exactly and the bound of 30 is enough.
    for (int decimals = 0; decimals <= 30; ++decimals) {
        std::snprintf(buffer, sizeof buffer, "%.*f", decimals, static_cast<double>(f));
        if (Half(std::strtof(buffer, nullptr)) == value) break;
    }
    std::string text(buffer);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

std::string describeTemperatures(const std::vector<Half>& temperatures) {
    std::string text = "[";
    for (std::size_t i = 0; i < temperatures.size(); ++i) {
        if (i > 0) text += ", ";
        text += describeHalf(temperatures[i]);
    }
    return text + "]";
}

}  // namespace

std::vector<Half> TranscribeTask::temperatureFallbacks(const DecodingOptions& options) {
    // Half operands are exact in float and float carries more than twice half's precision, so one
    // float operation rounded to half is the correctly rounded half operation.
    const float base = Half(options.temperature).toFloat();
    const float increment = Half(options.temperatureIncrementOnFallback).toFloat();
    std::vector<Half> temperatures;
    // The clamp keeps a negative count from becoming a huge unsigned size; the loop then adds
    // nothing and the list stays empty.
    temperatures.reserve(static_cast<std::size_t>(std::max<std::int64_t>(options.temperatureFallbackCount, 0)) + 1);
    for (std::int64_t i = 0; i <= options.temperatureFallbackCount; ++i) {
        // Rounding the product and then the sum can miss the expected decimal. With base 0 and
        // increment 0.2, step 3 is 3 × 0.199951171875 = 0.599853515625, a tie that goes to the
        // even half 0.599609375, while 0.6 itself rounds to 0.60009765625.
        const float step = Half(Half(static_cast<float>(i)).toFloat() * increment).toFloat();
        temperatures.push_back(Half(base + step));
    }
    return temperatures;
}

// Walks the temperatures in order and keeps the latest result, so when the last one is rejected
// too, the caller still gets that attempt. An exception from the decoder ends the walk at once.
DecodingResult TranscribeTask::decodeWithFallback(Run& run, const AudioEncoderOutputType& encoderSegment,
                                                  const TranscriptionCallback& callback) {
    transcribetask::SignpostScope interval("Decode");
    const std::vector<Half> temperatures = temperatureFallbacks(run.options);
    if (Logging::enabled(Logging::LogLevel::debug)) {
        Logging::debug("Decoding with temperatures " + describeTemperatures(temperatures));
    }

    std::optional<DecodingResult> kept;
    for (std::size_t i = 0; i < temperatures.size(); ++i) {
        const Half temperature = temperatures[i];
        if (Logging::enabled(Logging::LogLevel::info))
            Logging::info("Decoding Temperature: " + describeHalf(temperature));
        // Taken before language detection, so the time booked for a rejected attempt covers
        // detection as well as decoding.
        const auto attemptStart = Clock::now();
        GreedyTokenSampler sampler(temperature, run.tokenizer->specialTokens().endToken, run.options);
        // The detected language goes into this copy only. run.options.language stays empty, so
        // detection runs again at the next temperature.
        DecodingOptions attemptOptions = run.options;
        if (textDecoder_->isModelMultilingual() && !run.options.language && run.options.detectLanguage) {
            detectLanguageForAttempt(run, encoderSegment, sampler, temperature, attemptOptions);
        }

        kept = textDecoder_->decodeText(encoderSegment, *run.decoderInputs, sampler, attemptOptions, callback,
                                        run.stop);
        const DecodingResult& result = *kept;
        // Takes the language from the decoding when none was detected; one already known is kept.
        if (!run.detectedLanguage) run.detectedLanguage = result.language;
        // Booked before the verdict, so rejected attempts count in the totals too.
        addDecodingTimings(result);

        if (!result.fallback || !result.fallback->needsFallback) break;
        run.fallbackIndex = static_cast<std::int64_t>(i);
        const double fallbackTime = secondsSince(attemptStart);
        modifyTimings([&](TranscriptionTimings& t) {
            t.decodingFallback += fallbackTime;
            t.totalDecodingFallbacks = static_cast<double>(run.fallbackIndex);
        });
        // The attempts share one set of decoder inputs, so it is reset before the next one starts.
        // This also happens after the last temperature, when no attempt follows.
        resetDecoderInputs(run);
        Logging::info("Fallback #" + std::to_string(run.fallbackIndex + 1) + " (" + result.fallback->fallbackReason +
                      ")");
    }
    // Reached without a result only when the temperature list is empty.
    if (!kept) throw WhisperError::decodingFailed("Decoding failed");
    return std::move(*kept);
}

// Overwrites run.detectedLanguage on success and on failure alike: a failed detection clears a
// language found earlier, and decodeWithFallback then fills it from the decoding result.
void TranscribeTask::detectLanguageForAttempt(Run& run, const AudioEncoderOutputType& encoderSegment,
                                              TokenSampling& sampler, Half temperature,
                                              DecodingOptions& attemptOptions) {
    std::optional<DecodingResult> detection;
    try {
        detection = textDecoder_->detectLanguage(encoderSegment, *run.decoderInputs, sampler, run.options, temperature,
                                                 run.stop);
    } catch (const std::exception&) {
        // A failed detection leaves the attempt without a language; the decoding itself goes on.
        detection.reset();
    }
    run.detectedLanguage = detection ? std::optional<std::string>(detection->language) : std::nullopt;
    attemptOptions.language = run.detectedLanguage;
    // The prefill is given attemptOptions, so it has to follow the assignment of the language
    // above.
    if (run.options.usePrefillPrompt) textDecoder_->prefillDecoderInputs(*run.decoderInputs, attemptOptions, run.stop);
    if (Logging::enabled(Logging::LogLevel::debug)) {
        Logging::debug("Prefill prompt updated to: " +
                       transcribetask::describePrompt(run.decoderInputs->initialPrompt(), *run.tokenizer));
    }
    if (detection && detection->timings) {
        const TranscriptionTimings& found = *detection->timings;
        modifyTimings([&](TranscriptionTimings& t) {
            t.decodingPredictions += found.decodingPredictions;
            t.decodingSampling += found.decodingSampling;
        });
    }
}

void TranscribeTask::addDecodingTimings(const DecodingResult& result) {
    if (!result.timings) return;
    const TranscriptionTimings& found = *result.timings;
    modifyTimings([&](TranscriptionTimings& t) {
        // The earliest first-token time survives as a minimum; the other values are summed over
        // attempts and windows.
        t.firstTokenTime = std::min(t.firstTokenTime, found.firstTokenTime);
        t.decodingPredictions += found.decodingPredictions;
        t.decodingFiltering += found.decodingFiltering;
        t.decodingSampling += found.decodingSampling;
        t.decodingKvCaching += found.decodingKvCaching;
        t.decodingNonPrediction += found.decodingNonPrediction;
        t.totalDecodingLoops += found.totalDecodingLoops;
        t.totalKVUpdateRuns += found.totalKVUpdateRuns;
    });
}

}  // namespace sonara
