// Model set-up, loading, prewarming and unloading of the engine facade.
#include <chrono>
#include <exception>
#include <filesystem>
#include <string_view>

#include "engine/Core/ModelUtilities.h"
#include "engine/Core/Sonara.h"
#include "engine/Utilities/Logging.h"
#include "engine/Utilities/WhisperError.h"

namespace sonara {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view defaultModelRepo = "ferroxinc/sonara-coreml";

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Loads one stage's model when the stage holds one (a replacement stage may not) and returns the
// seconds the load took; nothing when the stage was skipped.
template <class Stage>
std::optional<double> loadStage(const std::shared_ptr<Stage>& stage, const fs::path& url, MLComputeUnits units,
                                bool prewarmMode) {
    auto* model = dynamic_cast<WhisperMLModel*>(stage.get());
    if (!model) return std::nullopt;
    const auto start = Clock::now();
    model->loadModel(url, units, prewarmMode);
    return secondsSince(start);
}

template <class Stage>
void unloadStage(const std::shared_ptr<Stage>& stage) {
    if (auto* model = dynamic_cast<WhisperMLModel*>(stage.get())) model->unloadModel();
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
    const std::string variant =
        model ? *model
              : fetchModelSupportConfig(repo, downloadBase, modelToken, remoteConfigName, endpoint)
                    .modelSupport(deviceName())
                    .defaultModel;
    try {
        setModelFolder(Sonara::download(variant, downloadBase, useBackgroundDownloadSession(), repo, modelToken,
                                        endpoint));
    } catch (const std::exception& error) {
        throw WhisperError::modelsUnavailable(
            "Model not found. Please check the model or repo name and try again.\nError: " + std::string(error.what()));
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

    const fs::path melURL = ModelUtilities::detectModelURL(*folder, "MelSpectrogram");
    const fs::path encoderURL = ModelUtilities::detectModelURL(*folder, "AudioEncoder");
    const fs::path decoderURL = ModelUtilities::detectModelURL(*folder, "TextDecoder");
    const fs::path prefillURL = ModelUtilities::detectModelURL(*folder, "TextDecoderContextPrefill");
    for (const fs::path* required : {&melURL, &encoderURL, &decoderURL}) {
        if (!fs::exists(*required)) {
            throw WhisperError::modelsUnavailable("Model file not found at " + required->string());
        }
    }

    const ModelComputeOptions compute = modelCompute();
    const auto extractor = featureExtractor();
    if (dynamic_cast<WhisperMLModel*>(extractor.get())) {
        Logging::debug("Loading feature extractor");
        loadStage(extractor, melURL, compute.melCompute, prewarmMode);
        Logging::debug("Loaded feature extractor");
    }

    const auto decoder = textDecoder();
    if (fs::exists(prefillURL)) {
        Logging::debug("Loading text decoder prefill data");
        decoder->setPrefillData(std::make_shared<TextDecoderContextPrefill>());
        if (const auto holder = decoder->prefillData()) holder->loadModel(prefillURL, compute.prefillCompute, prewarmMode);
        Logging::debug("Loaded text decoder prefill data");
    }

    if (dynamic_cast<WhisperMLModel*>(decoder.get())) {
        Logging::debug("Loading text decoder");
        const double seconds = *loadStage(decoder, decoderURL, compute.textDecoderCompute, prewarmMode);
        auto timings = currentTimings();
        (prewarmMode ? timings.decoderSpecializationTime : timings.decoderLoadTime) = seconds;
        setCurrentTimings(timings);
        Logging::debug("Loaded text decoder in " + Logging::formatTimestamp(static_cast<float>(seconds)) + "s");
    }

    const auto encoder = audioEncoder();
    if (dynamic_cast<WhisperMLModel*>(encoder.get())) {
        Logging::debug("Loading audio encoder");
        const double seconds = *loadStage(encoder, encoderURL, compute.audioEncoderCompute, prewarmMode);
        auto timings = currentTimings();
        (prewarmMode ? timings.encoderSpecializationTime : timings.encoderLoadTime) = seconds;
        setCurrentTimings(timings);
        Logging::debug("Loaded audio encoder in " + Logging::formatTimestamp(static_cast<float>(seconds)) + "s");
    }

    if (prewarmMode) {
        setModelState(ferrox::ModelState::prewarmed);
        auto timings = currentTimings();
        timings.prewarmLoadTime = secondsSince(start);
        setCurrentTimings(timings);
        return;
    }

    loadTokenizerIfNeeded();
    setModelState(ferrox::ModelState::loaded);
    auto timings = currentTimings();
    timings.modelLoading = secondsSince(start) + timings.prewarmLoadTime;
    setCurrentTimings(timings);
    Logging::info("Loaded models for whisper size: " + std::string(description(modelVariant())) + " in " +
                  Logging::formatTimestamp(static_cast<float>(timings.modelLoading)) + "s");
}

void Sonara::unloadModels() {
    setModelState(ferrox::ModelState::unloading);
    unloadStage(featureExtractor());
    unloadStage(audioEncoder());
    unloadStage(textDecoder());
    setModelState(ferrox::ModelState::unloaded);
    Logging::info("Unloaded all models");
}

}  // namespace sonara
