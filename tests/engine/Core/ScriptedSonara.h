#pragma once

// An engine whose model loading and transcription task are scripted, for the tests of the
// transcription and language-detection entry points.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/Core/CancellationError.h"
#include "engine/Core/Models/WhisperTokenizerWrapper.h"
#include "engine/Core/Sonara.h"
#include "engine/Core/TranscribeTask.h"
#include "engine/Utilities/WhisperError.h"
#include "platform/tokenizer/BpeTokenizer.h"

namespace sonara::testing {

// The multilingual Whisper tokenizer of the shared data, loaded once per program.
inline std::shared_ptr<const WhisperTokenizer> sharedWhisperTokenizer() {
    static const std::shared_ptr<const WhisperTokenizer> tokenizer = [] {
        const auto folder = std::filesystem::path(PARLO_SHARED_DATA) / "tokenizers" / "openai" / "whisper-tiny";
        return std::make_shared<WhisperTokenizerWrapper>(platform::tokenizer::BpeTokenizer::fromFolder(folder), folder);
    }();
    return tokenizer;
}

// The runs of scripted tasks, shared by every task of one engine; safe to use from the pool's threads.
class TaskLog {
public:
    struct Run {
        std::vector<float> audio;
        std::optional<DecodingOptions> options;
        // What the caller's progress callback answered to the run's one report.
        std::optional<bool> callbackAnswer;
    };
    struct Event {
        bool start;
        std::string marker;  // markerText of the run's array
        friend bool operator==(const Event&, const Event&) = default;
    };

    // Called at the start of every run; may throw to fail it.
    std::function<void(const std::vector<float>& audio)> onRun;
    // A run of the array with this marker waits (at most a few seconds) until that many runs have been
    // in flight together, so that runs that can overlap do overlap.
    std::function<int(const std::string& marker)> rendezvous;

    // Arrays are told apart by their first sample: marker k is k / 100 (exact enough to survive 16-bit files).
    static float markerSample(int k) { return static_cast<float>(k) / 100.0f; }
    static std::string markerText(const std::vector<float>& audio) {
        return audio.empty() ? std::string("empty") : std::to_string(std::lround(audio.front() * 100.0f));
    }

    void begin(const std::vector<float>& audio) {
        const auto marker = markerText(audio);
        const int waitFor = rendezvous ? rendezvous(marker) : 0;
        std::unique_lock lock(mutex_);
        ++inFlight_;
        peak_ = std::max(peak_, inFlight_);
        events_.push_back({true, marker});
        changed_.notify_all();
        // The peak, not the runs in flight: a partner may have come and gone before this run wakes.
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return peak_ >= waitFor; });
    }
    void end(Run run) {
        std::lock_guard lock(mutex_);
        --inFlight_;
        events_.push_back({false, markerText(run.audio)});
        runs_.push_back(std::move(run));
    }

    std::vector<Run> runs() const {
        std::lock_guard lock(mutex_);
        return runs_;
    }
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    int peak() const {
        std::lock_guard lock(mutex_);
        return peak_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int inFlight_ = 0;
    int peak_ = 0;
    std::vector<Event> events_;
    std::vector<Run> runs_;
};

// A task that decodes nothing. Each run reports one progress (window id 0, as a first window does),
// tells its segment callback one segment whose seek is half the array's length, finishes its progress
// and returns a result whose text is the array's marker.
class ScriptedTask : public TranscribeTask {
public:
    ScriptedTask(std::shared_ptr<TaskLog> log, const TranscriptionTimings& timings,
                 std::shared_ptr<platform::sys::Progress> progress, std::shared_ptr<AudioProcessing> audioProcessor,
                 std::shared_ptr<AudioEncoding> audioEncoder, std::shared_ptr<FeatureExtracting> featureExtractor,
                 std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
                 std::shared_ptr<const WhisperTokenizer> tokenizer)
        : TranscribeTask(timings, std::move(progress), std::move(audioProcessor), std::move(audioEncoder),
                         std::move(featureExtractor), std::move(segmentSeeker), std::move(textDecoder),
                         std::move(tokenizer)),
          log_(std::move(log)) {}

    std::shared_ptr<TranscriptionResult> run(const std::vector<float>& audioArray,
                                             const std::optional<DecodingOptions>& decodeOptions,
                                             const TranscriptionCallback& callback, std::stop_token stop) override {
        checkCancellation(stop);
        log_->begin(audioArray);
        TaskLog::Run run{audioArray, decodeOptions, std::nullopt};
        struct EndRun {
            TaskLog& log;
            TaskLog::Run& run;
            ~EndRun() { log.end(std::move(run)); }
        } endRun{*log_, run};

        if (log_->onRun) log_->onRun(audioArray);
        const auto marker = TaskLog::markerText(audioArray);
        if (callback) run.callbackAnswer = callback(TranscriptionProgress{.text = marker});
        const auto samples = static_cast<std::int64_t>(audioArray.size());
        const std::vector<TranscriptionSegment> segments{
            {.seek = samples / 2, .start = 0, .end = static_cast<float>(samples) / 16000.0f, .text = marker}};
        if (const auto segmentCallback = segmentDiscoveryCallback()) segmentCallback(segments);
        progress()->setTotalUnitCount(std::max<std::int64_t>(samples, 1));
        progress()->setCompletedUnitCount(std::max<std::int64_t>(samples, 1));
        return std::make_shared<TranscriptionResult>(marker, segments, "en");
    }

    // Files come as samples read as they go; a scripted run takes them whole (the tests' files are short).
    std::shared_ptr<TranscriptionResult> runOn(SampleSource& audio, const std::optional<DecodingOptions>& decodeOptions,
                                               const TranscriptionCallback& callback, std::stop_token stop) override {
        const auto samples = audio.samples(0, audio.count());
        return run(std::vector<float>(samples.begin(), samples.end()), decodeOptions, callback, std::move(stop));
    }

private:
    std::shared_ptr<TaskLog> log_;
};

// An engine whose models "load" by setting the state (and, unless told otherwise, the tokenizer) and
// whose tasks are scripted. Build it with Sonara::create<ScriptedSonara>(scriptedConfig()).
class ScriptedSonara : public Sonara {
public:
    explicit ScriptedSonara(const SonaraConfig& config) : Sonara(config) {}

    std::shared_ptr<TaskLog> log = std::make_shared<TaskLog>();
    bool failLoad = false;
    bool tokenizerOnLoad = true;
    int loadCalls = 0;
    int setupCalls = 0;
    // The progress object handed to the last task set up.
    std::shared_ptr<platform::sys::Progress> lastTaskProgress;

    void loadModels(bool prewarmMode) override {
        ++loadCalls;
        EXPECT_FALSE(prewarmMode);
        if (failLoad) throw WhisperError::modelsUnavailable("Scripted load failure");
        // As the engine's own load: the tokenizer first, then the state.
        if (tokenizerOnLoad) setTokenizer(sharedWhisperTokenizer());
        setModelState(ferrox::ModelState::loaded);
    }

    std::shared_ptr<TranscribeTask> setupTranscribeTask(
        const TranscriptionTimings& currentTimings, std::shared_ptr<platform::sys::Progress> progress,
        std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<AudioEncoding> audioEncoder,
        std::shared_ptr<FeatureExtracting> featureExtractor, std::shared_ptr<SegmentSeeking> segmentSeeker,
        std::shared_ptr<TextDecoding> textDecoder, std::shared_ptr<const WhisperTokenizer> tokenizer) override {
        {
            std::lock_guard lock(setupMutex_);
            ++setupCalls;
            lastTaskProgress = progress;
        }
        return std::make_shared<ScriptedTask>(log, currentTimings, std::move(progress), std::move(audioProcessor),
                                              std::move(audioEncoder), std::move(featureExtractor),
                                              std::move(segmentSeeker), std::move(textDecoder), std::move(tokenizer));
    }

private:
    std::mutex setupMutex_;
};

// A configuration that downloads and loads nothing.
inline SonaraConfig scriptedConfig() {
    SonaraConfig config;
    config.download = false;
    config.load = false;
    return config;
}

// A mel stage that reports a window length of its own and records the windows it is given.
class ScriptedFeatureExtractor : public FeatureExtracting {
public:
    explicit ScriptedFeatureExtractor(std::optional<std::int64_t> windowSamples) : windowSamples_(windowSamples) {}

    bool yieldsNothing = false;

    std::optional<std::int64_t> melCount() const override { return 80; }
    std::optional<std::int64_t> windowSamples() const override { return windowSamples_; }
    std::optional<FeatureExtractorOutputType> logMelSpectrogram(const AudioProcessorOutputType& audio,
                                                                std::stop_token) override {
        std::lock_guard lock(mutex_);
        const auto samples = audio.data<float>();
        windows_.emplace_back(samples.begin(), samples.end());
        if (yieldsNothing) return std::nullopt;
        return platform::ml::MultiArray({1, 80, 1, 4}, platform::ml::DataType::float16);
    }

    std::vector<std::vector<float>> windows() const {
        std::lock_guard lock(mutex_);
        return windows_;
    }

private:
    std::optional<std::int64_t> windowSamples_;
    mutable std::mutex mutex_;
    std::vector<std::vector<float>> windows_;
};

}  // namespace sonara::testing
