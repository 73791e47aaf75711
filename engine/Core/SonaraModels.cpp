// Model set-up, loading, prewarming and unloading of the engine facade.
#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/Core/AudioEncoder.h"
#include "engine/Core/FeatureExtractor.h"
#include "engine/Core/ModelLookup.h"
#include "engine/Core/Models/WhisperMLModel.h"
#include "engine/Core/Models/WhisperTokenizerWrapper.h"
#include "engine/Core/Sonara.h"
#include "engine/Core/TextDecoding.h"
#include "engine/Utilities/Logging.h"
#include "engine/Utilities/WhisperError.h"
#include "platform/hub/HubError.h"
#include "platform/sys/Elapsed.h"

namespace sonara {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view defaultModelRepo = "ferroxinc/sonara-coreml";

using Clock = std::chrono::steady_clock;

using platform::sys::secondsSince;

// The stage's model holder; a replacement stage may have none.
template <class Stage>
WhisperMLModel* modelHolder(const std::shared_ptr<Stage>& stage) {
    return dynamic_cast<WhisperMLModel*>(stage.get());
}

// The engine's thread count as its models take it.
std::optional<std::size_t> modelThreads(const ModelComputeOptions& compute) {
    if (!compute.threads) return std::nullopt;
    return static_cast<std::size_t>(std::max(1, *compute.threads));
}

// Loads a stage between "Loading <what>" and "Loaded <what> in <seconds>s"; returns the seconds.
double loadTimed(WhisperMLModel& model, std::string_view what, const fs::path& path, MLComputeUnits units,
                 bool prewarmMode, std::optional<std::size_t> threads) {
    Logging::debug("Loading " + std::string(what));
    const auto start = Clock::now();
    model.loadModel(path, units, prewarmMode, threads);
    const double seconds = secondsSince(start);
    Logging::debug("Loaded " + std::string(what) + " in " + Logging::formatTimestamp(static_cast<float>(seconds)) +
                   "s");
    return seconds;
}

[[noreturn]] void modelsDoNotFit(const std::string& why) {
    throw WhisperError::modelsUnavailable("The models do not fit together: " + why);
}

// One dimension as two models give it; a model that does not give it is not compared.
void agree(const char* what, std::optional<std::int64_t> a, const char* aName, std::optional<std::int64_t> b,
           const char* bName) {
    if (a && b && *a != *b) {
        modelsDoNotFit(std::string(what) + " is " + std::to_string(*a) + " in the " + aName + " and " +
                       std::to_string(*b) + " in the " + bName);
    }
}

std::optional<std::int64_t> dimensionOf(const MLModel& model, std::string_view name) {
    const auto& dimensions = model->config().dimensions;
    const auto found = dimensions.find(name);
    return found == dimensions.end() ? std::nullopt : std::optional(found->second);
}

// The prefill model fills the decoder's first cache columns, so it must be made for the decoder's layers and
// width and leave room for the tokens after it; otherwise every window would fail as it starts.
void checkPrefillFitsDecoder(const TextDecoding& decoder) {
    const auto holder = decoder.prefillData();
    const MLModel prefill = holder ? holder->model() : nullptr;
    if (!prefill) return;
    const auto width = decoder.embedSize();
    const auto rows = decoder.kvCacheEmbedDim();  // layers x width
    std::optional<std::int64_t> layers;
    if (width && rows && *rows % *width == 0) layers = *rows / *width;
    agree("the width", dimensionOf(prefill, "n_text_state"), "text decoder prefill", width, "text decoder");
    agree("the number of layers", dimensionOf(prefill, "n_text_layer"), "text decoder prefill", layers, "text decoder");
    const auto filled = dimensionOf(prefill, "n_prefill");
    const auto context = decoder.kvCacheMaxSequenceLength();
    if (filled && context && *filled >= *context) {
        modelsDoNotFit("the text decoder prefill fills " + std::to_string(*filled) +
                       " positions and leaves none of the text decoder's " + std::to_string(*context) + " to decode");
    }
}

// The dimensions the models share must agree: a decoder that expects more encoder frames than the encoder
// gives would have the first window allocate for its own claim (gigabytes from one number in model.json), and
// the mismatch would surface later as a fault of the audio.
void checkModelsFitTogether(const std::shared_ptr<FeatureExtracting>& extractor,
                            const std::shared_ptr<AudioEncoding>& encoder,
                            const std::shared_ptr<TextDecoding>& decoder) {
    const auto* audio = dynamic_cast<const AudioEncoder*>(encoder.get());
    if (audio) {
        agree("the width", audio->embedSize(), "audio encoder", decoder ? decoder->embedSize() : std::nullopt,
              "text decoder");
        agree("the number of encoder frames", audio->sequenceLength(), "audio encoder",
              decoder ? decoder->windowSize() : std::nullopt, "text decoder");
        agree("the number of mel bands", extractor ? extractor->melCount() : std::nullopt, "mel spectrogram",
              audio->melCount(), "audio encoder");
    }
    if (decoder) checkPrefillFitsDecoder(*decoder);
}

// Every id of the tokenizer, and every special id the engine gives the decoder, needs a place in the
// decoder's logits: with fewer, each window would fail on its first prompt token as if its audio were at fault.
void checkDecoderCoversTokenizer(const TextDecoding& decoder, const WhisperTokenizer& tokenizer) {
    const auto vocabulary = decoder.logitsSize();
    if (!vocabulary) return;
    const SpecialTokens& s = tokenizer.specialTokens();
    std::int64_t highest = std::max({s.endToken, s.englishToken, s.noSpeechToken, s.noTimestampsToken,
                                     s.specialTokenBegin, s.startOfPreviousToken, s.startOfTranscriptToken,
                                     s.timeTokenBegin, s.transcribeToken, s.translateToken, s.whitespaceToken});
    for (const auto language : tokenizer.allLanguageTokens()) highest = std::max(highest, language);
    if (const auto* wrapper = dynamic_cast<const WhisperTokenizerWrapper*>(&tokenizer)) {
        highest = std::max(highest, static_cast<std::int64_t>(wrapper->tokenizer()->vocabularySize()) - 1);
    }
    if (highest >= *vocabulary) {
        modelsDoNotFit("the text decoder's vocabulary has " + std::to_string(*vocabulary) +
                       " tokens and the tokenizer's ids go up to " + std::to_string(highest));
    }
}

// A tokenizer of another Whisper vocabulary can fit inside the decoder's logits (the English-only special ids lie
// one below the multilingual ones), yet every prompt token would then mean another token to the model, and the text
// would come out as garbage without an error. The decoder's vocabulary size, one of Whisper's three, fixes where its
// special tokens are; other sizes have no layout to hold the tokenizer to.
void checkTokenizerLayoutFitsDecoder(const TextDecoding& decoder, const WhisperTokenizer& tokenizer) {
    const auto vocabulary = decoder.logitsSize();
    if (!vocabulary || (*vocabulary != 51864 && *vocabulary != 51865 && *vocabulary != 51866)) return;
    const SpecialTokens expected = WhisperTokenizerWrapper::fallbackTokens(static_cast<std::size_t>(*vocabulary));
    const SpecialTokens& actual = tokenizer.specialTokens();
    struct Token {
        const char* text;
        std::int64_t SpecialTokens::*id;
    };
    const Token tokens[] = {
        {"<|endoftext|>", &SpecialTokens::endToken},
        {"<|startoftranscript|>", &SpecialTokens::startOfTranscriptToken},
        {"<|en|>", &SpecialTokens::englishToken},
        {"<|translate|>", &SpecialTokens::translateToken},
        {"<|transcribe|>", &SpecialTokens::transcribeToken},
        {"<|startofprev|>", &SpecialTokens::startOfPreviousToken},
        {"<|nospeech|>", &SpecialTokens::noSpeechToken},
        {"<|notimestamps|>", &SpecialTokens::noTimestampsToken},
        {"<|0.00|>", &SpecialTokens::timeTokenBegin},
    };
    for (const auto& token : tokens) {
        if (actual.*token.id == expected.*token.id) continue;
        std::string described = "the tokenizer";
        if (const auto* wrapper = dynamic_cast<const WhisperTokenizerWrapper*>(&tokenizer)) {
            if (const auto& folder = wrapper->tokenizerFolder()) described += " in " + folder->string();
            described += " (" + std::to_string(wrapper->tokenizer()->vocabularySize()) + " tokens)";
        }
        throw WhisperError::modelsUnavailable("The tokenizer does not fit the text decoder: " + described + " has " +
                                              token.text + " at " + std::to_string(actual.*token.id) +
                                              ", the text decoder's vocabulary of " + std::to_string(*vocabulary) +
                                              " tokens has it at " + std::to_string(expected.*token.id));
    }
}

// Each stage's folder must hold that stage's model: with the decoder and its prefill in each other's place, both
// load, and the decoder's missing vocabulary size would be reported as an unavailable tokenizer.
void requireKind(const WhisperMLModel* holder, const fs::path& path, std::string_view kind) {
    const MLModel model = holder ? holder->model() : nullptr;
    if (model && model->kind() != kind) {
        throw WhisperError::modelsUnavailable(path.string() + " holds a model of kind " + model->kind() + ", not " +
                                              std::string(kind));
    }
}

WhisperError modelNotFound(const std::exception& error) {
    return WhisperError::modelsUnavailable(
        "Model not found. Please check the model or repo name and try again.\nError: " + std::string(error.what()));
}

}  // namespace

void Sonara::setupModels(const std::optional<std::string>& model, const std::optional<Path>& downloadBase,
                         const std::optional<std::string>& modelRepo, const std::optional<std::string>& modelToken,
                         const std::optional<std::string>& modelFolder, bool download,
                         const std::string& remoteConfigName, const std::string& endpoint) {
    if (modelFolder) {
        // Taken as given: a folder that does not exist fails at load, naming the missing file.
        setModelFolder(Path(*modelFolder));
        return;
    }
    if (!download) return;

    const std::string repo = modelRepo.value_or(std::string(defaultModelRepo));
    const std::string variant = model ? *model
                                      : fetchModelSupportConfig(repo, downloadBase, modelToken, remoteConfigName,
                                                                endpoint)
                                            .modelSupport(deviceName())
                                            .defaultModel;
    try {
        setModelFolder(
            Sonara::download(variant, downloadBase, useBackgroundDownloadSession(), repo, modelToken, endpoint));
    } catch (const platform::hub::HubError& error) {
        // Without a connection the model's name is not in question: say what failed.
        if (error.kind() == platform::hub::HubError::Kind::network) {
            throw WhisperError::modelsUnavailable("The model hub could not be reached (" + endpoint +
                                                  "): " + std::string(error.what()));
        }
        throw modelNotFound(error);
    } catch (const std::exception& error) {
        throw modelNotFound(error);
    }
}

void Sonara::prewarmModels() { loadModels(true); }

void Sonara::loadModels(bool prewarmMode) {
    setModelState(prewarmMode ? ferrox::ModelState::prewarming : ferrox::ModelState::loading);
    const auto start = Clock::now();

    const auto folder = modelFolder();
    if (!folder) throw WhisperError::modelsUnavailable("Model folder is not set.");
    Logging::debug("Loading models from " + folder->string() +
                   " with prewarmMode: " + (prewarmMode ? "true" : "false"));

    const fs::path melPath = ModelUtilities::detectModelPath(*folder, "MelSpectrogram");
    const fs::path encoderPath = ModelUtilities::detectModelPath(*folder, "AudioEncoder");
    const fs::path decoderPath = ModelUtilities::detectModelPath(*folder, "TextDecoder");
    const fs::path prefillPath = ModelUtilities::detectModelPath(*folder, "TextDecoderContextPrefill");
    for (const fs::path* required : {&melPath, &encoderPath, &decoderPath}) {
        if (!fs::exists(*required)) {
            throw WhisperError::modelsUnavailable("Model file not found at " + required->string());
        }
    }

    const ModelComputeOptions compute = modelCompute();
    const auto threads = modelThreads(compute);
    const auto extractor = featureExtractor();
    if (auto* model = modelHolder(extractor)) {
        Logging::debug("Loading feature extractor");
        model->loadModel(melPath, compute.melCompute, prewarmMode, threads);
        Logging::debug("Loaded feature extractor");
    }

    const auto decoder = textDecoder();
    if (fs::exists(prefillPath)) {
        Logging::debug("Loading text decoder prefill data");
        decoder->setPrefillData(std::make_shared<TextDecoderContextPrefill>());
        if (const auto holder = decoder->prefillData()) {
            holder->loadModel(prefillPath, compute.prefillCompute, prewarmMode, threads);
        }
        Logging::debug("Loaded text decoder prefill data");
    }

    // A prewarm pass records the specialisation times, a full load the load times.
    if (auto* model = modelHolder(decoder)) {
        const double seconds = loadTimed(*model, "text decoder", decoderPath, compute.textDecoderCompute, prewarmMode,
                                         threads);
        auto timings = currentTimings();
        (prewarmMode ? timings.decoderSpecializationTime : timings.decoderLoadTime) = seconds;
        setCurrentTimings(timings);
    }
    const auto encoder = audioEncoder();
    if (auto* model = modelHolder(encoder)) {
        const double seconds = loadTimed(*model, "audio encoder", encoderPath, compute.audioEncoderCompute, prewarmMode,
                                         threads);
        auto timings = currentTimings();
        (prewarmMode ? timings.encoderSpecializationTime : timings.encoderLoadTime) = seconds;
        setCurrentTimings(timings);
    }

    requireKind(modelHolder(extractor), melPath, "MelSpectrogram");
    requireKind(modelHolder(encoder), encoderPath, "AudioEncoder");
    requireKind(modelHolder(decoder), decoderPath, "TextDecoder");
    if (const auto holder = decoder->prefillData()) requireKind(holder.get(), prefillPath, "TextDecoderContextPrefill");
    checkModelsFitTogether(extractor, encoder, decoder);

    if (prewarmMode) {
        setModelState(ferrox::ModelState::prewarmed);
        auto timings = currentTimings();
        timings.prewarmLoadTime = secondsSince(start);
        setCurrentTimings(timings);
        return;
    }

    loadTokenizerIfNeeded();
    if (const auto loaded = tokenizer()) {
        checkDecoderCoversTokenizer(*decoder, *loaded);
        checkTokenizerLayoutFitsDecoder(*decoder, *loaded);
    }
    setModelState(ferrox::ModelState::loaded);
    auto timings = currentTimings();
    timings.modelLoading = secondsSince(start) + timings.prewarmLoadTime;
    setCurrentTimings(timings);
    Logging::info("Loaded models for whisper size: " + std::string(description(modelVariant())) + " in " +
                  Logging::formatTimestamp(static_cast<float>(timings.modelLoading)) + "s");
}

void Sonara::unloadModels() {
    setModelState(ferrox::ModelState::unloading);
    const auto extractor = featureExtractor();
    const auto encoder = audioEncoder();
    const auto decoder = textDecoder();
    // The decoder's own unload also drops its prefill model.
    for (auto* model : {modelHolder(extractor), modelHolder(encoder), modelHolder(decoder)}) {
        if (model) model->unloadModel();
    }
    setModelState(ferrox::ModelState::unloaded);
    Logging::info("Unloaded all models");
}

}  // namespace sonara
