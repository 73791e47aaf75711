// The engine's language detection: one window through the mel and encoder stages, then one decoder
// step restricted to the language tokens.

#include <exception>
#include <string>
#include <utility>

#include "engine/Core/Audio/AudioProcessor.h"
#include "engine/Core/AudioEncoder.h"
#include "engine/Core/FeatureExtractor.h"
#include "engine/Core/Models/EngineDefaults.h"
#include "engine/Core/Sonara.h"
#include "engine/Core/Text/TokenSampler.h"
#include "engine/Core/TextDecoding.h"
#include "engine/Utilities/Logging.h"
#include "engine/Utilities/WhisperError.h"
#include "platform/ml/Half.h"

namespace sonara {
namespace {

// Only the beginning of a file is read: the detection looks at one window anyway.
constexpr double detectionSeconds = 30;

}  // namespace

Sonara::LanguageDetection Sonara::detectLanguage(const std::string& audioPath, std::stop_token stop) {
    // Every channel counts, whatever the engine's channel mode.
    const auto buffer = AudioProcessor::loadAudio(audioPath, AudioInputConfig::ChannelMode::sumChannels(), 0.0,
                                                  detectionSeconds);
    const auto audioArray = AudioProcessor::convertBufferToArray(*buffer, AudioProcessor::arrayChunkSize);
    return detectLangauge(audioArray, std::move(stop));
}

Sonara::LanguageDetection Sonara::detectLangauge(const std::vector<float>& audioArray, std::stop_token stop) {
    const auto repaired = AudioProcessor::repairedSamples(audioArray, "audio array");
    const auto& samples = repaired ? *repaired : audioArray;
    loadModelsIfNeeded();
    const auto decoder = textDecoder();
    if (!decoder->isModelMultilingual()) {
        throw WhisperError::decodingFailed("Language detection not supported for this model");
    }
    const auto engineTokenizer = tokenizer();
    if (!engineTokenizer) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");

    DecodingOptions options;
    options.verbose = Logging::shared().logLevel() != Logging::LogLevel::none;
    const auto& specialTokens = engineTokenizer->specialTokens();
    const auto decoderInputs = decoder->prepareDecoderInputs({specialTokens.startOfTranscriptToken});

    const auto extractor = featureExtractor();
    const std::int64_t windowLength = extractor->windowSamples().value_or(Constants::defaultWindowSamples);
    const auto window = audioProcessor()->padOrTrim(samples, 0, windowLength);
    if (!window) throw WhisperError::transcriptionFailed("Audio samples are nil");
    const auto melOutput = extractor->logMelSpectrogram(*window, stop);
    if (!melOutput) throw WhisperError::transcriptionFailed("Mel output is nil");
    const auto encoderOutput = audioEncoder()->encodeFeatures(*melOutput, stop);
    if (!encoderOutput) throw WhisperError::transcriptionFailed("Encoder output is nil");

    const platform::ml::Half temperature(0.0f);
    GreedyTokenSampler sampler(temperature, specialTokens.endToken, options);
    try {
        auto detected = decoder->detectLanguage(*encoderOutput, *decoderInputs, sampler, options, temperature, stop);
        return {std::move(detected.language), std::move(detected.languageProbs)};
    } catch (...) {
        // The request failed as a whole; the step's own error stays nested in it for a caller that tells a faulty
        // model from audio that could not be judged.
        std::throw_with_nested(WhisperError::decodingFailed("Language detection failed"));
    }
}

}  // namespace sonara
