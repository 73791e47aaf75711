// Construction, fields and housekeeping of the engine facade.
#include <algorithm>
#include <exception>
#include <utility>

#include "engine/Core/Audio/AudioProcessor.h"
#include "engine/Core/Audio/VoiceActivityDetector.h"
#include "engine/Core/AudioEncoder.h"
#include "engine/Core/FeatureExtractor.h"
#include "engine/Core/Models/WhisperTokenizer.h"
#include "engine/Core/Sonara.h"
#include "engine/Core/Text/SegmentSeeker.h"
#include "engine/Core/TextDecoder.h"
#include "engine/Utilities/Logging.h"

namespace sonara {

namespace {

// Returns the configured stage itself, not a copy, so engines built from the same config share
// that object. Default is constructed only when the pointer is null, and must convert to Interface
// and need no constructor arguments.
template <class Interface, class Default>
std::shared_ptr<Interface> orDefault(std::shared_ptr<Interface> configured) {
    if (configured) return configured;
    return std::make_shared<Default>();
}

}  // namespace

// Only fills the fields: nothing is downloaded or loaded until completeConstruction. Apart from
// the voice activity detector, which may stay null, each stage is non-null afterwards. The
// tokenizer folder falls back to downloadBase and remains empty when neither is given.
Sonara::Sonara(const SonaraConfig& config)
    : modelCompute_(config.computeOptions.value_or(ModelComputeOptions{})),
      audioInputConfig_(config.audioInputConfig.value_or(AudioInputConfig{})),
      audioProcessor_(orDefault<AudioProcessing, AudioProcessor>(config.audioProcessor)),
      featureExtractor_(orDefault<FeatureExtracting, FeatureExtractor>(config.featureExtractor)),
      audioEncoder_(orDefault<AudioEncoding, AudioEncoder>(config.audioEncoder)),
      textDecoder_(orDefault<TextDecoding, TextDecoder>(config.textDecoder)),
      segmentSeeker_(orDefault<SegmentSeeking, SegmentSeeker>(config.segmentSeeker)),
      voiceActivityDetector_(config.voiceActivityDetector),
      progress_(platform::sys::Progress::make()),
      tokenizerFolder_(config.tokenizerFolder ? config.tokenizerFolder : config.downloadBase),
      useBackgroundDownloadSession_(config.useBackgroundDownloadSession),
      modelEndpoint_(config.modelEndpoint) {
    // No list leaves the decoder's filters alone, while a list that is present but empty is still
    // handed over.
    if (config.logitsFilters) textDecoder_.get()->setLogitsFilters(*config.logitsFilters);
    // Process-wide and never rolled back: the last engine built decides the threshold.
    Logging::shared().setLogLevel(config.verbose ? config.logLevel : Logging::LogLevel::none);
}

// The order matters: setupModels stores the model folder that both passes below read. With no
// modelFolder and download off the folder stays unset, and asking for a prewarm or a load then
// throws modelsUnavailable. Errors from each step reach the caller.
void Sonara::completeConstruction(const SonaraConfig& config) {
    setupModels(config.model, config.downloadBase, config.modelRepo, config.modelToken, config.modelFolder,
                config.download, std::string(Constants::defaultRemoteConfigName),
                config.modelEndpoint.value_or(std::string(Constants::defaultRemoteEndpoint())));
    // Runs before the full load because loadModels(false) adds the recorded prewarmLoadTime to its
    // own duration for modelLoading: a 4 s prewarm and a 2 s load give 6 s.
    if (config.prewarm.value_or(false)) {
        Logging::info("Prewarming models...");
        prewarmModels();
    }
    // The default looks at the config, not at the folder setupModels stored. A downloaded model
    // with load unset is therefore left unloaded here, while a given local folder is loaded at
    // once.
    if (config.load.value_or(config.modelFolder.has_value())) {
        Logging::info("Loading models...");
        loadModels(false);
    }
}

Sonara::~Sonara() {
    // Live capture holds the device and a thread; stop it before the stages go.
    const auto processor = audioProcessor_.get();
    // setAudioProcessor accepts null, so there may be nothing to stop.
    if (!processor) return;
    // An exception leaving a destructor would terminate the process, so a failed stop is logged
    // instead.
    try {
        processor->stopRecording();
    } catch (const std::exception& error) {
        Logging::error("Stopping the recording failed: " + std::string(error.what()));
    }
}

// ---- Fields ----

ModelVariant Sonara::modelVariant() const { return modelVariant_.get(); }

void Sonara::setModelVariant(ModelVariant variant) { modelVariant_.set(variant); }

ferrox::ModelState Sonara::modelState() const { return modelState_.get(); }

// Stores the state first, then calls the callback on the calling thread with the old and new
// values, even when they are equal. A prewarm pass ends by reporting (prewarming, prewarmed).
// Whatever the callback throws passes through to the caller, such as loadModels.
void Sonara::setModelState(ferrox::ModelState state) {
    const auto old = modelState_.replace(state);
    const auto callback = modelStateCallback_.get();
    if (callback) callback(old, state);
}

ModelComputeOptions Sonara::modelCompute() const { return modelCompute_.get(); }

// loadModels reads the options once per pass, so models already loaded keep their compute units
// and thread count until they are loaded again.
void Sonara::setModelCompute(ModelComputeOptions options) { modelCompute_.set(options); }

AudioInputConfig Sonara::audioInputConfig() const { return audioInputConfig_.get(); }

void Sonara::setAudioInputConfig(AudioInputConfig config) { audioInputConfig_.set(std::move(config)); }

std::shared_ptr<const WhisperTokenizer> Sonara::tokenizer() const { return tokenizer_.get(); }

void Sonara::setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) {
    // Copied here because the decoder receives the moved pointer below.
    tokenizer_.set(tokenizer);
    // The decoder always works with the engine's tokenizer.
    if (const auto decoder = textDecoder_.get()) decoder->setTokenizer(std::move(tokenizer));
}

std::shared_ptr<AudioProcessing> Sonara::audioProcessor() const { return audioProcessor_.get(); }

void Sonara::setAudioProcessor(std::shared_ptr<AudioProcessing> processor) {
    audioProcessor_.set(std::move(processor));
}

std::shared_ptr<FeatureExtracting> Sonara::featureExtractor() const { return featureExtractor_.get(); }

void Sonara::setFeatureExtractor(std::shared_ptr<FeatureExtracting> extractor) {
    featureExtractor_.set(std::move(extractor));
}

std::shared_ptr<AudioEncoding> Sonara::audioEncoder() const { return audioEncoder_.get(); }

// An encoder that is not a WhisperMLModel is skipped by loadModels and unloadModels, and one that
// is not an AudioEncoder also escapes the width, frame and mel band comparison. The encoder file
// must exist in the model folder all the same.
void Sonara::setAudioEncoder(std::shared_ptr<AudioEncoding> encoder) { audioEncoder_.set(std::move(encoder)); }

std::shared_ptr<TextDecoding> Sonara::textDecoder() const { return textDecoder_.get(); }

// loadModels and detectLangauge call through this pointer unchecked, so it must not be null when
// they run.
void Sonara::setTextDecoder(std::shared_ptr<TextDecoding> decoder) { textDecoder_.set(std::move(decoder)); }

std::shared_ptr<SegmentSeeking> Sonara::segmentSeeker() const { return segmentSeeker_.get(); }

void Sonara::setSegmentSeeker(std::shared_ptr<SegmentSeeking> seeker) { segmentSeeker_.set(std::move(seeker)); }

std::shared_ptr<VoiceActivityDetector> Sonara::voiceActivityDetector() const { return voiceActivityDetector_.get(); }

void Sonara::setVoiceActivityDetector(std::shared_ptr<VoiceActivityDetector> detector) {
    voiceActivityDetector_.set(std::move(detector));
}

TranscriptionTimings Sonara::currentTimings() const { return currentTimings_.get(); }

// Replaces the whole record. To change one time, read a copy, set the field and write it back, as
// loadModels does, so that the other times survive.
void Sonara::setCurrentTimings(TranscriptionTimings timings) { currentTimings_.set(timings); }

std::shared_ptr<platform::sys::Progress> Sonara::progress() const { return progress_.get(); }

void Sonara::setProgress(std::shared_ptr<platform::sys::Progress> progress) { progress_.set(std::move(progress)); }

std::optional<Sonara::Path> Sonara::modelFolder() const { return modelFolder_.get(); }

// Loads nothing by itself: the next loadModels pass reads the folder, and throws when it is empty.
void Sonara::setModelFolder(std::optional<Path> folder) { modelFolder_.set(std::move(folder)); }

std::optional<Sonara::Path> Sonara::tokenizerFolder() const { return tokenizerFolder_.get(); }

// The fallback to downloadBase belongs to the constructor; passing none here just clears the
// folder.
void Sonara::setTokenizerFolder(std::optional<Path> folder) { tokenizerFolder_.set(std::move(folder)); }

bool Sonara::useBackgroundDownloadSession() const { return useBackgroundDownloadSession_.get(); }
// Gives the endpoint as configured, so it is empty when set-up used the default one.
std::optional<std::string> Sonara::modelEndpoint() const { return modelEndpoint_.get(); }

SegmentDiscoveryCallback Sonara::segmentDiscoveryCallback() const { return segmentDiscoveryCallback_.get(); }

void Sonara::setSegmentDiscoveryCallback(SegmentDiscoveryCallback callback) {
    segmentDiscoveryCallback_.set(std::move(callback));
}

Sonara::ModelStateCallback Sonara::modelStateCallback() const { return modelStateCallback_.get(); }

// Transitions made before this call are not replayed.
void Sonara::setModelStateCallback(ModelStateCallback callback) { modelStateCallback_.set(std::move(callback)); }

TranscriptionStateCallback Sonara::transcriptionStateCallback() const { return transcriptionStateCallback_.get(); }

void Sonara::setTranscriptionStateCallback(TranscriptionStateCallback callback) {
    transcriptionStateCallback_.set(std::move(callback));
}

// ---- Housekeeping ----

void Sonara::clearState() {
    // Unlike in the destructor, a failure to stop reaches the caller, and the timings are then
    // left as they were.
    audioProcessor()->stopRecording();
    // This also discards the recorded load and prewarm times; the loaded models and the tokenizer
    // stay.
    setCurrentTimings(TranscriptionTimings{});
}

// The logger is shared by the whole process, so the callback is not tied to one engine.
void Sonara::loggingCallback(std::function<void(const std::string&)> callback) {
    Logging::shared().setLoggingCallback(std::move(callback));
}

}  // namespace sonara
