// Construction, fields and housekeeping of the engine facade.
#include <exception>
#include <utility>

#include "engine/Core/Sonara.h"
#include "engine/Core/TextDecoder.h"
#include "engine/Utilities/Logging.h"

namespace sonara {

namespace {

template <class Interface, class Default>
std::shared_ptr<Interface> orDefault(std::shared_ptr<Interface> configured) {
    if (configured) return configured;
    return std::make_shared<Default>();
}

}  // namespace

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
      useBackgroundDownloadSession_(config.useBackgroundDownloadSession) {
    if (config.logitsFilters) textDecoder_->setLogitsFilters(*config.logitsFilters);
    // Process-wide and never rolled back: the last engine built decides the threshold.
    Logging::shared().setLogLevel(config.verbose ? config.logLevel : Logging::LogLevel::none);
}

void Sonara::completeConstruction(const SonaraConfig& config) {
    setupModels(config.model, config.downloadBase, config.modelRepo, config.modelToken, config.modelFolder,
                config.download, std::string(Constants::defaultRemoteConfigName),
                config.modelEndpoint.value_or(std::string(Constants::defaultRemoteEndpoint())));
    if (config.prewarm.value_or(false)) {
        Logging::info("Prewarming models...");
        prewarmModels();
    }
    if (config.load.value_or(config.modelFolder.has_value())) {
        Logging::info("Loading models...");
        loadModels(false);
    }
}

Sonara::~Sonara() {
    // Live capture holds the device and a thread; stop it before the stages go.
    std::shared_ptr<AudioProcessing> processor;
    {
        std::lock_guard lock(mutex_);
        processor = audioProcessor_;
    }
    if (!processor) return;
    try {
        processor->stopRecording();
    } catch (const std::exception& error) {
        Logging::error("Stopping the recording failed: " + std::string(error.what()));
    }
}

// ---- Fields ----

ModelVariant Sonara::modelVariant() const {
    std::lock_guard lock(mutex_);
    return modelVariant_;
}

void Sonara::setModelVariant(ModelVariant variant) {
    std::lock_guard lock(mutex_);
    modelVariant_ = variant;
}

ferrox::ModelState Sonara::modelState() const {
    std::lock_guard lock(mutex_);
    return modelState_;
}

void Sonara::setModelState(ferrox::ModelState state) {
    ferrox::ModelState old;
    ModelStateCallback callback;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(modelState_, state);
        callback = modelStateCallback_;
    }
    if (callback) callback(old, state);
}

ModelComputeOptions Sonara::modelCompute() const {
    std::lock_guard lock(mutex_);
    return modelCompute_;
}

void Sonara::setModelCompute(ModelComputeOptions options) {
    std::lock_guard lock(mutex_);
    modelCompute_ = options;
}

AudioInputConfig Sonara::audioInputConfig() const {
    std::lock_guard lock(mutex_);
    return audioInputConfig_;
}

void Sonara::setAudioInputConfig(AudioInputConfig config) {
    std::lock_guard lock(mutex_);
    audioInputConfig_ = std::move(config);
}

std::shared_ptr<const WhisperTokenizer> Sonara::tokenizer() const {
    std::lock_guard lock(mutex_);
    return tokenizer_;
}

void Sonara::setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) {
    std::shared_ptr<TextDecoding> decoder;
    {
        std::lock_guard lock(mutex_);
        tokenizer_ = tokenizer;
        decoder = textDecoder_;
    }
    // The decoder always works with the engine's tokenizer.
    if (decoder) decoder->setTokenizer(std::move(tokenizer));
}

std::shared_ptr<AudioProcessing> Sonara::audioProcessor() const {
    std::lock_guard lock(mutex_);
    return audioProcessor_;
}

void Sonara::setAudioProcessor(std::shared_ptr<AudioProcessing> processor) {
    std::lock_guard lock(mutex_);
    audioProcessor_ = std::move(processor);
}

std::shared_ptr<FeatureExtracting> Sonara::featureExtractor() const {
    std::lock_guard lock(mutex_);
    return featureExtractor_;
}

void Sonara::setFeatureExtractor(std::shared_ptr<FeatureExtracting> extractor) {
    std::lock_guard lock(mutex_);
    featureExtractor_ = std::move(extractor);
}

std::shared_ptr<AudioEncoding> Sonara::audioEncoder() const {
    std::lock_guard lock(mutex_);
    return audioEncoder_;
}

void Sonara::setAudioEncoder(std::shared_ptr<AudioEncoding> encoder) {
    std::lock_guard lock(mutex_);
    audioEncoder_ = std::move(encoder);
}

std::shared_ptr<TextDecoding> Sonara::textDecoder() const {
    std::lock_guard lock(mutex_);
    return textDecoder_;
}

void Sonara::setTextDecoder(std::shared_ptr<TextDecoding> decoder) {
    std::lock_guard lock(mutex_);
    textDecoder_ = std::move(decoder);
}

std::shared_ptr<SegmentSeeking> Sonara::segmentSeeker() const {
    std::lock_guard lock(mutex_);
    return segmentSeeker_;
}

void Sonara::setSegmentSeeker(std::shared_ptr<SegmentSeeking> seeker) {
    std::lock_guard lock(mutex_);
    segmentSeeker_ = std::move(seeker);
}

std::shared_ptr<VoiceActivityDetector> Sonara::voiceActivityDetector() const {
    std::lock_guard lock(mutex_);
    return voiceActivityDetector_;
}

void Sonara::setVoiceActivityDetector(std::shared_ptr<VoiceActivityDetector> detector) {
    std::lock_guard lock(mutex_);
    voiceActivityDetector_ = std::move(detector);
}

TranscriptionTimings Sonara::currentTimings() const {
    std::lock_guard lock(mutex_);
    return currentTimings_;
}

void Sonara::setCurrentTimings(TranscriptionTimings timings) {
    std::lock_guard lock(mutex_);
    currentTimings_ = timings;
}

std::shared_ptr<platform::sys::Progress> Sonara::progress() const {
    std::lock_guard lock(mutex_);
    return progress_;
}

void Sonara::setProgress(std::shared_ptr<platform::sys::Progress> progress) {
    std::lock_guard lock(mutex_);
    progress_ = std::move(progress);
}

std::optional<Sonara::Path> Sonara::modelFolder() const {
    std::lock_guard lock(mutex_);
    return modelFolder_;
}

void Sonara::setModelFolder(std::optional<Path> folder) {
    std::lock_guard lock(mutex_);
    modelFolder_ = std::move(folder);
}

std::optional<Sonara::Path> Sonara::tokenizerFolder() const {
    std::lock_guard lock(mutex_);
    return tokenizerFolder_;
}

void Sonara::setTokenizerFolder(std::optional<Path> folder) {
    std::lock_guard lock(mutex_);
    tokenizerFolder_ = std::move(folder);
}

bool Sonara::useBackgroundDownloadSession() const {
    std::lock_guard lock(mutex_);
    return useBackgroundDownloadSession_;
}

SegmentDiscoveryCallback Sonara::segmentDiscoveryCallback() const {
    std::lock_guard lock(mutex_);
    return segmentDiscoveryCallback_;
}

void Sonara::setSegmentDiscoveryCallback(SegmentDiscoveryCallback callback) {
    std::lock_guard lock(mutex_);
    segmentDiscoveryCallback_ = std::move(callback);
}

Sonara::ModelStateCallback Sonara::modelStateCallback() const {
    std::lock_guard lock(mutex_);
    return modelStateCallback_;
}

void Sonara::setModelStateCallback(ModelStateCallback callback) {
    std::lock_guard lock(mutex_);
    modelStateCallback_ = std::move(callback);
}

TranscriptionStateCallback Sonara::transcriptionStateCallback() const {
    std::lock_guard lock(mutex_);
    return transcriptionStateCallback_;
}

void Sonara::setTranscriptionStateCallback(TranscriptionStateCallback callback) {
    std::lock_guard lock(mutex_);
    transcriptionStateCallback_ = std::move(callback);
}

// ---- Housekeeping ----

void Sonara::clearState() {
    audioProcessor()->stopRecording();
    setCurrentTimings(TranscriptionTimings{});
}

void Sonara::loggingCallback(std::function<void(const std::string&)> callback) {
    Logging::shared().setLoggingCallback(std::move(callback));
}

}  // namespace sonara
