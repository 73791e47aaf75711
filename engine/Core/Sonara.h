#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "engine/Core/Audio/AudioInputConfig.h"
#include "engine/Core/Configurations/DecodingOptions.h"
#include "engine/Core/Configurations/ModelComputeOptions.h"
#include "engine/Core/Models/EngineDefaults.h"
#include "engine/Core/Models/ModelVariant.h"
#include "engine/Core/Models/TranscriptionCallbacks.h"
#include "engine/Core/Models/TranscriptionResult.h"
#include "engine/Core/Models/TranscriptionTimings.h"
#include "engine/Core/SonaraConfig.h"
#include "engine/Core/SonaraStages.h"
#include "engine/Utilities/Result.h"
#include "platform/hub/Progress.h"
#include "platform/sys/Progress.h"
#include "support/ModelState.h"
#include "support/PropertyLock.h"

// What the engine's callers include. The stages (SonaraStages.h) and the model-support tables are only declared
// here: a caller that replaces a stage includes its header, one that reads the tables ModelSupportConfig.h.
namespace sonara {

struct ModelSupport;       // engine/Core/Models/ModelSupportConfig.h
class ModelSupportConfig;  // engine/Core/Models/ModelSupportConfig.h
class SampleSource;        // engine/Core/Audio/SampleSource.h

// The engine facade: sets up, loads and runs the four models and turns recordings, files, batches
// and chunked audio into transcription results. Every operation is virtual so a subclass can replace
// one step and change every path that leads through it; construction goes through create() so that
// the set-up, prewarm and load steps a subclass overrides run during construction too. The blocking
// operations stand for asynchronous ones; where they take a std::stop_token, a stop cancels them
// (CancellationError). One engine is driven by one caller at a time.
class Sonara : public std::enable_shared_from_this<Sonara> {
public:
    using Path = std::filesystem::path;
    using ModelStateCallback =
        std::function<void(std::optional<ferrox::ModelState> oldState, ferrox::ModelState newState)>;
    using Outcome = Result<TranscriptionResults>;
    // The language code and the log-probability of each language the decoder reported.
    using LanguageDetection = std::pair<std::string, std::map<std::string, float>>;

    static constexpr std::int64_t sampleRate = 16000;
    static constexpr std::int64_t hopLength = 160;
    static constexpr float secondsPerTimeToken = 0.02f;
    static constexpr bool isRunningOnSimulator = false;

    // Builds an engine of type T (Sonara, or a subclass with a public constructor taking the
    // configuration) and then runs the model set-up, prewarm and load the configuration asks for, through the virtual
    // operations. Throws the first error of those steps.
    template <class T = Sonara>
    static std::shared_ptr<T> create(const SonaraConfig& config) {
        std::shared_ptr<T> engine(new T(config));
        static_cast<Sonara&>(*engine).completeConstruction(config);
        return engine;
    }

    virtual ~Sonara();
    Sonara(const Sonara&) = delete;
    Sonara& operator=(const Sonara&) = delete;

    // ---- Fields ----
    virtual ModelVariant modelVariant() const;
    virtual ferrox::ModelState modelState() const;
    // Stores the state, then tells modelStateCallback (old, new), every time, equal or not.
    virtual void setModelState(ferrox::ModelState state);
    virtual ModelComputeOptions modelCompute() const;
    virtual void setModelCompute(ModelComputeOptions options);
    virtual AudioInputConfig audioInputConfig() const;
    virtual void setAudioInputConfig(AudioInputConfig config);
    virtual std::shared_ptr<const WhisperTokenizer> tokenizer() const;
    // Also hands the tokenizer (or none) to the text decoder.
    virtual void setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer);
    virtual std::shared_ptr<AudioProcessing> audioProcessor() const;
    virtual void setAudioProcessor(std::shared_ptr<AudioProcessing> processor);
    virtual std::shared_ptr<FeatureExtracting> featureExtractor() const;
    virtual void setFeatureExtractor(std::shared_ptr<FeatureExtracting> extractor);
    virtual std::shared_ptr<AudioEncoding> audioEncoder() const;
    virtual void setAudioEncoder(std::shared_ptr<AudioEncoding> encoder);
    virtual std::shared_ptr<TextDecoding> textDecoder() const;
    virtual void setTextDecoder(std::shared_ptr<TextDecoding> decoder);
    virtual std::shared_ptr<SegmentSeeking> segmentSeeker() const;
    virtual void setSegmentSeeker(std::shared_ptr<SegmentSeeking> seeker);
    virtual std::shared_ptr<VoiceActivityDetector> voiceActivityDetector() const;
    virtual void setVoiceActivityDetector(std::shared_ptr<VoiceActivityDetector> detector);
    virtual TranscriptionTimings currentTimings() const;
    virtual std::shared_ptr<platform::sys::Progress> progress() const;
    virtual std::optional<Path> modelFolder() const;
    virtual void setModelFolder(std::optional<Path> folder);
    virtual std::optional<Path> tokenizerFolder() const;
    virtual void setTokenizerFolder(std::optional<Path> folder);
    virtual bool useBackgroundDownloadSession() const;
    // The hub the configuration named: every download of the engine (the model, the tokenizer) goes there.
    virtual std::optional<std::string> modelEndpoint() const;
    virtual SegmentDiscoveryCallback segmentDiscoveryCallback() const;
    virtual void setSegmentDiscoveryCallback(SegmentDiscoveryCallback callback);
    virtual ModelStateCallback modelStateCallback() const;
    virtual void setModelStateCallback(ModelStateCallback callback);
    virtual TranscriptionStateCallback transcriptionStateCallback() const;
    virtual void setTranscriptionStateCallback(TranscriptionStateCallback callback);

    // ---- Models ----
    // Sets modelFolder: the given folder as it is, else the download of `model` (or the device's default
    // variant from the repository's support table) when `download` is set. Throws
    // WhisperError::modelsUnavailable "Model not found. Please check the model or repo name and try
    // again.\nError: ..." when the download fails, or "The model hub could not be reached (<endpoint>): ..."
    // when the hub gave no answer at all.
    virtual void setupModels(const std::optional<std::string>& model, const std::optional<Path>& downloadBase,
                             const std::optional<std::string>& modelRepo, const std::optional<std::string>& modelToken,
                             const std::optional<std::string>& modelFolder, bool download,
                             const std::string& remoteConfigName, const std::string& endpoint);
    virtual void prewarmModels();
    // Loads the stages from modelFolder (mel, optional prefill, decoder, encoder) and, on a full load,
    // the tokenizer. A failure leaves the state at loading.
    virtual void loadModels(bool prewarmMode = false);
    // Finds the variant from the loaded models and loads its tokenizer when there is none yet.
    virtual void loadTokenizerIfNeeded();
    virtual void unloadModels();
    // Stops live capture and resets currentTimings.
    virtual void clearState();
    // Process-wide: every engine log line goes to `callback` instead of the system log; none restores it.
    virtual void loggingCallback(std::function<void(const std::string&)> callback);

    // ---- Language detection ----
    virtual LanguageDetection detectLanguage(const std::string& audioPath, std::stop_token stop = {});
    // (The spelling is the overridable name the file form calls.)
    virtual LanguageDetection detectLangauge(const std::vector<float>& audioArray, std::stop_token stop = {});

    // ---- Transcription ----
    // The most arrays or files one batch transcribes at once, whatever its worker count: one per processor
    // this process may run on, so a batch holds no more audio and state in memory than the machine can
    // work on. Each runs on a worker thread of its own, and those in flight share the engine's threads
    // (ModelComputeOptions::threads, else the pool's default).
    static std::size_t maxConcurrentWorkers();
    // One entry per path or array, in input order; failures become absent entries or failed outcomes.
    // These never throw. The files are read as transcribeEach reads them; only the results wait for the end.
    virtual std::vector<std::optional<TranscriptionResults>> transcribe(
        const std::vector<std::string>& audioPaths, const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
        const TranscriptionCallback& callback = {}, std::stop_token stop = {});
    virtual std::vector<Outcome> transcribeWithResults(
        const std::vector<std::string>& audioPaths, const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
        const TranscriptionCallback& callback = {}, std::stop_token stop = {});
    // Hears one file's outcome with the file's position in the list.
    using FileOutcomeCallback = std::function<void(std::size_t position, Outcome outcome)>;
    // A file list whose results are handed on as they come rather than all at the end: each file is opened only
    // when a worker takes it up (at most concurrentWorkerCount files at once, and maxConcurrentWorkers(); 0 =
    // no limit of its own), transcribed through transcribeFrom as it is read, and its outcome given to `onFile`
    // at once. So memory is bounded by the files in flight, not by the list or their lengths. `onFile` is called
    // once per file, one call at a time, in the order the files finish; progress reports carry the file's
    // position as window id. Reports the file list's three states. Throws only what `onFile` throws.
    virtual void transcribeEach(const std::vector<std::string>& audioPaths,
                                const std::optional<DecodingOptions>& decodeOptions, const FileOutcomeCallback& onFile,
                                const TranscriptionCallback& callback = {}, std::stop_token stop = {});
    virtual std::vector<std::optional<TranscriptionResults>> transcribe(
        const std::vector<std::vector<float>>& audioArrays,
        const std::optional<DecodingOptions>& decodeOptions = std::nullopt, const TranscriptionCallback& callback = {},
        std::stop_token stop = {});
    virtual std::vector<Outcome> transcribeWithResults(
        const std::vector<std::vector<float>>& audioArrays,
        const std::optional<DecodingOptions>& decodeOptions = std::nullopt, const TranscriptionCallback& callback = {},
        std::stop_token stop = {});
    // Batches of concurrentWorkerCount arrays (the largest among the options; 0 = one batch) run one after
    // another, the arrays of a batch in parallel, at most maxConcurrentWorkers() at once. `seekOffsets` are
    // sample indices added to the segments' seek before the segment callback.
    virtual std::vector<Outcome> transcribeWithOptions(
        const std::vector<std::vector<float>>& audioArrays,
        const std::vector<std::optional<DecodingOptions>>& decodeOptionsArray,
        const std::optional<std::vector<std::int64_t>>& seekOffsets = std::nullopt,
        const TranscriptionCallback& callback = {}, std::stop_token stop = {});
    // One file: the first result (none when there is none), or every result (chunked audio gives one per
    // chunk). The file is read as the windows need it (transcribeFrom), so memory does not grow with its
    // length. Throw the open's, the reading's or the transcription's error.
    virtual std::optional<std::shared_ptr<TranscriptionResult>> transcribe(
        const std::string& audioPath, const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
        const TranscriptionCallback& callback = {}, std::stop_token stop = {});
    virtual TranscriptionResults transcribeAll(const std::string& audioPath,
                                               const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
                                               const TranscriptionCallback& callback = {}, std::stop_token stop = {});
    // One array: the first result, or (with a segment callback) every result, directly or chunked at
    // silences when the options ask for voice-activity chunking and the audio is longer than a window.
    virtual std::optional<std::shared_ptr<TranscriptionResult>> transcribe(
        const std::vector<float>& audioArray, const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
        const TranscriptionCallback& callback = {}, std::stop_token stop = {});
    virtual TranscriptionResults transcribe(const std::vector<float>& audioArray,
                                            const std::optional<DecodingOptions>& decodeOptions,
                                            const TranscriptionCallback& callback,
                                            const SegmentDiscoveryCallback& segmentCallback, std::stop_token stop = {});
    // The same over samples read as they are needed (the file paths end here): one task reads its windows in
    // turn, and chunking reads a batch of chunks at a time.
    virtual TranscriptionResults transcribeFrom(SampleSource& audio,
                                                const std::optional<DecodingOptions>& decodeOptions,
                                                const TranscriptionCallback& callback,
                                                const SegmentDiscoveryCallback& segmentCallback,
                                                std::stop_token stop = {});
    virtual std::shared_ptr<TranscribeTask> setupTranscribeTask(
        const TranscriptionTimings& currentTimings, std::shared_ptr<platform::sys::Progress> progress,
        std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<AudioEncoding> audioEncoder,
        std::shared_ptr<FeatureExtracting> featureExtractor, std::shared_ptr<SegmentSeeking> segmentSeeker,
        std::shared_ptr<TextDecoding> textDecoder, std::shared_ptr<const WhisperTokenizer> tokenizer);
    // Loads the models when they are not loaded and runs one task over the whole array.
    virtual TranscriptionResults runTranscribeTask(const std::vector<float>& audioArray,
                                                   const std::optional<DecodingOptions>& decodeOptions,
                                                   const TranscriptionCallback& callback,
                                                   const SegmentDiscoveryCallback& segmentCallback,
                                                   std::stop_token stop = {});
    // The same over samples read as the task's windows need them (TranscribeTask::runOn).
    virtual TranscriptionResults runTranscribeTaskOn(SampleSource& audio,
                                                     const std::optional<DecodingOptions>& decodeOptions,
                                                     const TranscriptionCallback& callback,
                                                     const SegmentDiscoveryCallback& segmentCallback,
                                                     std::stop_token stop = {});
    // loadModels(false) unless the models are loaded. The runs of a batch may all find them unloaded;
    // they wait for one load instead of loading side by side.
    void loadModelsIfNeeded();

    // ---- Class-level helpers ----
    // The machine's hardware model identifier.
    static std::string deviceName();
    static std::vector<std::string> formatModelFiles(const std::vector<std::string>& modelFiles);

    // Hears the hub client's progress of a model download, on the thread that downloads.
    using DownloadProgressCallback = std::function<void(const platform::hub::Progress&)>;

    // Model lookup and download. These need no engine: every call makes its own hub client, always
    // reads revision "main" of a model repository ("owner/name"), and blocks until done. Without a
    // download base the client keeps its files in its default folder.

    // This machine's support from the built-in table.
    static ModelSupport recommendedModels();

    // This machine's support from the repository's support file, or from the built-in table when
    // the file cannot be had.
    static ModelSupport recommendedRemoteModels(
        const std::string& repo, const std::optional<Path>& downloadBase = std::nullopt,
        const std::optional<std::string>& token = std::nullopt,
        const std::string& remoteConfigName = std::string(Constants::defaultRemoteConfigName),
        const std::string& endpoint = std::string(Constants::defaultRemoteEndpoint()));

    // The support table of the repository's support file (the first file matching
    // `remoteConfigName`), merged with the built-in one as decoding does. Never throws: any failure
    // is logged and gives the built-in table.
    static ModelSupportConfig fetchModelSupportConfig(
        const std::string& repo, const std::optional<Path>& downloadBase = std::nullopt,
        const std::optional<std::string>& token = std::nullopt,
        const std::string& remoteConfigName = std::string(Constants::defaultRemoteConfigName),
        const std::string& endpoint = std::string(Constants::defaultRemoteEndpoint()));

    // The model folders this machine supports (by the repository's table) that match any of the
    // glob patterns, each once, in ModelUtilities::formatModelFiles order.
    static std::vector<std::string> fetchAvailableModels(
        const std::string& repo, const std::vector<std::string>& matching,
        const std::optional<Path>& downloadBase = std::nullopt, const std::optional<std::string>& token = std::nullopt,
        const std::string& remoteConfigName = std::string(Constants::defaultRemoteConfigName),
        const std::string& endpoint = std::string(Constants::defaultRemoteEndpoint()));

    // Fetches the one model folder whose name ends in `variant` (taken literally) and returns its
    // local path. A folder matching "*<variant>/*" is taken when it is the only one; otherwise the
    // folder matching "*openai*<variant>/*" must be. Throws WhisperError (modelsUnavailable) when
    // none or several match, and the hub client's error when it cannot list or fetch.
    static Path download(const std::string& variant, const std::optional<Path>& downloadBase, bool useBackgroundSession,
                         const std::string& repo, const std::optional<std::string>& token = std::nullopt,
                         const std::string& endpoint = std::string(Constants::defaultRemoteEndpoint()),
                         const DownloadProgressCallback& progressCallback = {});

protected:
    // Fills the fields from the configuration (defaults for what it leaves out) and sets the engine-wide
    // log level; no model work. Subclasses take the configuration and pass it on.
    explicit Sonara(const SonaraConfig& config);

    // The model set-up, prewarm and load the configuration asks for; create() calls it once the object
    // is complete, so overrides take part.
    virtual void completeConstruction(const SonaraConfig& config);

    // Engine-internal writes of the read-only fields.
    void setModelVariant(ModelVariant variant);
    void setCurrentTimings(TranscriptionTimings timings);
    void setProgress(std::shared_ptr<platform::sys::Progress> progress);
    // Writes currentTimings.audioLoading; concurrent file loads may each write it.
    void setAudioLoadingTime(double seconds);

private:
    // What the array and the reading forms of transcribe share: chunking when asked for and the audio is longer
    // than a window, else `runTask` with the segment callback to use.
    TranscriptionResults transcribeEither(
        SampleSource& audio, const std::optional<DecodingOptions>& decodeOptions, const TranscriptionCallback& callback,
        const SegmentDiscoveryCallback& segmentCallback, std::stop_token stop,
        const std::function<TranscriptionResults(const SegmentDiscoveryCallback&, std::stop_token)>& runTask);
    // What runTranscribeTask and runTranscribeTaskOn share: loads, sets up a task with a child progress and has
    // `run` run it.
    TranscriptionResults runTask(const SegmentDiscoveryCallback& segmentCallback, const std::stop_token& stop,
                                 const std::function<std::shared_ptr<TranscriptionResult>(TranscribeTask&)>& run,
                                 const std::optional<DecodingOptions>& decodeOptions);

    // Each field behind a lock of its own, read and replaced from any thread; none is held while calling out.
    ferrox::PropertyLock<ModelVariant> modelVariant_{ModelVariant::tiny};
    ferrox::PropertyLock<ferrox::ModelState> modelState_{ferrox::ModelState::unloaded};
    ferrox::PropertyLock<ModelComputeOptions> modelCompute_;
    ferrox::PropertyLock<AudioInputConfig> audioInputConfig_;
    ferrox::PropertyLock<std::shared_ptr<const WhisperTokenizer>> tokenizer_;
    ferrox::PropertyLock<std::shared_ptr<AudioProcessing>> audioProcessor_;
    ferrox::PropertyLock<std::shared_ptr<FeatureExtracting>> featureExtractor_;
    ferrox::PropertyLock<std::shared_ptr<AudioEncoding>> audioEncoder_;
    ferrox::PropertyLock<std::shared_ptr<TextDecoding>> textDecoder_;
    ferrox::PropertyLock<std::shared_ptr<SegmentSeeking>> segmentSeeker_;
    ferrox::PropertyLock<std::shared_ptr<VoiceActivityDetector>> voiceActivityDetector_;
    ferrox::PropertyLock<TranscriptionTimings> currentTimings_;
    ferrox::PropertyLock<std::shared_ptr<platform::sys::Progress>> progress_;
    ferrox::PropertyLock<std::optional<Path>> modelFolder_;
    ferrox::PropertyLock<std::optional<Path>> tokenizerFolder_;
    ferrox::PropertyLock<bool> useBackgroundDownloadSession_{false};
    ferrox::PropertyLock<std::optional<std::string>> modelEndpoint_;
    ferrox::PropertyLock<SegmentDiscoveryCallback> segmentDiscoveryCallback_;
    ferrox::PropertyLock<ModelStateCallback> modelStateCallback_;
    ferrox::PropertyLock<TranscriptionStateCallback> transcriptionStateCallback_;
};

}  // namespace sonara
