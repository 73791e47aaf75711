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
#include "platform/ml/ThreadPool.h"

namespace sonara {

namespace {

// One field read or written under the engine's lock; the value is copied or moved, never held by reference.
template <class T>
T readLocked(std::mutex& mutex, const T& field) {
    std::lock_guard lock(mutex);
    return field;
}

template <class T, class U>
void writeLocked(std::mutex& mutex, T& field, U&& value) {
    std::lock_guard lock(mutex);
    field = std::forward<U>(value);
}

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
      useBackgroundDownloadSession_(config.useBackgroundDownloadSession),
      modelEndpoint_(config.modelEndpoint) {
    if (config.logitsFilters) textDecoder_->setLogitsFilters(*config.logitsFilters);
    if (modelCompute_.threads) {
        const auto threads = static_cast<std::size_t>(std::max(1, *modelCompute_.threads));
        platform::ml::ThreadPool::shared().limitConcurrency(threads);
    }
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

ModelVariant Sonara::modelVariant() const { return readLocked(mutex_, modelVariant_); }

void Sonara::setModelVariant(ModelVariant variant) { writeLocked(mutex_, modelVariant_, variant); }

ferrox::ModelState Sonara::modelState() const { return readLocked(mutex_, modelState_); }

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

ModelComputeOptions Sonara::modelCompute() const { return readLocked(mutex_, modelCompute_); }

void Sonara::setModelCompute(ModelComputeOptions options) { writeLocked(mutex_, modelCompute_, options); }

AudioInputConfig Sonara::audioInputConfig() const { return readLocked(mutex_, audioInputConfig_); }

void Sonara::setAudioInputConfig(AudioInputConfig config) { writeLocked(mutex_, audioInputConfig_, std::move(config)); }

std::shared_ptr<const WhisperTokenizer> Sonara::tokenizer() const { return readLocked(mutex_, tokenizer_); }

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

std::shared_ptr<AudioProcessing> Sonara::audioProcessor() const { return readLocked(mutex_, audioProcessor_); }

void Sonara::setAudioProcessor(std::shared_ptr<AudioProcessing> processor) {
    writeLocked(mutex_, audioProcessor_, std::move(processor));
}

std::shared_ptr<FeatureExtracting> Sonara::featureExtractor() const { return readLocked(mutex_, featureExtractor_); }

void Sonara::setFeatureExtractor(std::shared_ptr<FeatureExtracting> extractor) {
    writeLocked(mutex_, featureExtractor_, std::move(extractor));
}

std::shared_ptr<AudioEncoding> Sonara::audioEncoder() const { return readLocked(mutex_, audioEncoder_); }

void Sonara::setAudioEncoder(std::shared_ptr<AudioEncoding> encoder) {
    writeLocked(mutex_, audioEncoder_, std::move(encoder));
}

std::shared_ptr<TextDecoding> Sonara::textDecoder() const { return readLocked(mutex_, textDecoder_); }

void Sonara::setTextDecoder(std::shared_ptr<TextDecoding> decoder) {
    writeLocked(mutex_, textDecoder_, std::move(decoder));
}

std::shared_ptr<SegmentSeeking> Sonara::segmentSeeker() const { return readLocked(mutex_, segmentSeeker_); }

void Sonara::setSegmentSeeker(std::shared_ptr<SegmentSeeking> seeker) {
    writeLocked(mutex_, segmentSeeker_, std::move(seeker));
}

std::shared_ptr<VoiceActivityDetector> Sonara::voiceActivityDetector() const {
    return readLocked(mutex_, voiceActivityDetector_);
}

void Sonara::setVoiceActivityDetector(std::shared_ptr<VoiceActivityDetector> detector) {
    writeLocked(mutex_, voiceActivityDetector_, std::move(detector));
}

TranscriptionTimings Sonara::currentTimings() const { return readLocked(mutex_, currentTimings_); }

void Sonara::setCurrentTimings(TranscriptionTimings timings) { writeLocked(mutex_, currentTimings_, timings); }

std::shared_ptr<platform::sys::Progress> Sonara::progress() const { return readLocked(mutex_, progress_); }

void Sonara::setProgress(std::shared_ptr<platform::sys::Progress> progress) {
    writeLocked(mutex_, progress_, std::move(progress));
}

std::optional<Sonara::Path> Sonara::modelFolder() const { return readLocked(mutex_, modelFolder_); }

void Sonara::setModelFolder(std::optional<Path> folder) { writeLocked(mutex_, modelFolder_, std::move(folder)); }

std::optional<Sonara::Path> Sonara::tokenizerFolder() const { return readLocked(mutex_, tokenizerFolder_); }

void Sonara::setTokenizerFolder(std::optional<Path> folder) {
    writeLocked(mutex_, tokenizerFolder_, std::move(folder));
}

bool Sonara::useBackgroundDownloadSession() const { return readLocked(mutex_, useBackgroundDownloadSession_); }
std::optional<std::string> Sonara::modelEndpoint() const { return readLocked(mutex_, modelEndpoint_); }

SegmentDiscoveryCallback Sonara::segmentDiscoveryCallback() const {
    return readLocked(mutex_, segmentDiscoveryCallback_);
}

void Sonara::setSegmentDiscoveryCallback(SegmentDiscoveryCallback callback) {
    writeLocked(mutex_, segmentDiscoveryCallback_, std::move(callback));
}

Sonara::ModelStateCallback Sonara::modelStateCallback() const { return readLocked(mutex_, modelStateCallback_); }

void Sonara::setModelStateCallback(ModelStateCallback callback) {
    writeLocked(mutex_, modelStateCallback_, std::move(callback));
}

TranscriptionStateCallback Sonara::transcriptionStateCallback() const {
    return readLocked(mutex_, transcriptionStateCallback_);
}

void Sonara::setTranscriptionStateCallback(TranscriptionStateCallback callback) {
    writeLocked(mutex_, transcriptionStateCallback_, std::move(callback));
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
