#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/Core/AudioStreamTranscriber.h"
#include "engine/Core/TranscribeTask.h"
#include "engine/Utilities/WhisperError.h"
#include "tests/engine/Core/Audio/ScriptedCaptureBackend.h"

namespace sonara::testing {

// What one scripted pass does: the progress reports it gives the callback, then its segments or
// its failure.
struct ScriptedPass {
    std::vector<TranscriptionProgress> reports{};
    std::vector<TranscriptionSegment> segments{};
    std::optional<std::string> failure{};
};

// What the task saw of one run.
struct RecordedRun {
    std::size_t sampleCount = 0;
    std::optional<DecodingOptions> options;
    std::vector<std::optional<bool>> answers;  // the callback's answer to each report
};

// A transcription task whose runs follow a script, one pass per run (an empty pass once the script
// runs out). `duringRun` is called inside each run after its reports, before it returns.
class ScriptedTranscribeTask final : public TranscribeTask {
public:
    explicit ScriptedTranscribeTask(std::shared_ptr<AudioProcessing> processor)
        : TranscribeTask({}, nullptr, std::move(processor), nullptr, nullptr, nullptr, nullptr, nullptr) {}

    void script(std::vector<ScriptedPass> passes) {
        std::lock_guard lock(mutex_);
        passes_.assign(passes.begin(), passes.end());
    }
    std::vector<RecordedRun> runs() const {
        std::lock_guard lock(mutex_);
        return runs_;
    }
    std::function<void()> duringRun;

    std::shared_ptr<TranscriptionResult> run(const std::vector<float>& audioArray,
                                             const std::optional<DecodingOptions>& decodeOptions,
                                             const TranscriptionCallback& callback, std::stop_token) override {
        ScriptedPass pass;
        {
            std::lock_guard lock(mutex_);
            if (!passes_.empty()) {
                pass = passes_.front();
                passes_.pop_front();
            }
        }
        RecordedRun run{audioArray.size(), decodeOptions, {}};
        for (const auto& report : pass.reports) run.answers.push_back(callback ? callback(report) : std::nullopt);
        if (duringRun) duringRun();
        {
            std::lock_guard lock(mutex_);
            runs_.push_back(run);
        }
        if (pass.failure) throw WhisperError::transcriptionFailed(*pass.failure);
        return std::make_shared<TranscriptionResult>("", pass.segments);
    }

private:
    mutable std::mutex mutex_;
    std::deque<ScriptedPass> passes_;
    std::vector<RecordedRun> runs_;
};

// Records every state change and lets a test wait for a state.
class StreamStateRecorder {
public:
    using State = AudioStreamTranscriber::State;
    struct Change {
        State before;
        State after;
    };

    AudioStreamTranscriber::StateChangeCallback callback() {
        return [this](const State& before, const State& after) {
            std::function<void(const State&)> hook;
            {
                std::lock_guard lock(mutex_);
                changes_.push_back({before, after});
                hook = onChange;
            }
            changed_.notify_all();
            if (hook) hook(after);
        };
    }
    std::vector<Change> changes() const {
        std::lock_guard lock(mutex_);
        return changes_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        changes_.clear();
    }
    // Waits until a reported state satisfies `condition`; false after a generous deadline.
    bool waitFor(const std::function<bool(const State&)>& condition) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
            for (const auto& change : changes_) {
                if (condition(change.after)) return true;
            }
            return false;
        });
    }
    // Called with each new state, outside the recorder's lock, on the reporting thread. Set before use.
    std::function<void(const State&)> onChange;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Change> changes_;
};

// A segment with the given times and text; the other fields keep their defaults.
inline TranscriptionSegment timedSegment(std::int64_t id, float start, float end, std::string text = {}) {
    TranscriptionSegment segment;
    segment.id = id;
    segment.start = start;
    segment.end = end;
    segment.text = text.empty() ? "segment " + std::to_string(id) : std::move(text);
    return segment;
}

// Polls until `condition` holds; false after a generous deadline.
inline bool waitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Buffers of 0.1 s at 16 kHz: +a, -a, +a, ... (root mean square a).
inline std::vector<float> squareBuffer(float amplitude, std::size_t size = 1600) {
    std::vector<float> samples(size);
    for (std::size_t i = 0; i < size; ++i) samples[i] = i % 2 == 0 ? amplitude : -amplitude;
    return samples;
}

// A stream transcriber whose loop turns a test can run one at a time.
class TurnTranscriber : public AudioStreamTranscriber {
public:
    using AudioStreamTranscriber::AudioStreamTranscriber;
    void turn(std::stop_token stop = {}) { transcribeCurrentBuffer(stop); }
};

// What a rig's transcriber is built with.
struct RigSettings {
    std::int64_t requiredSegmentsForConfirmation = 2;
    bool useVAD = false;
    float silenceThreshold = 0.3f;
    bool defaultInput = true;  // without one, recording is not allowed
    DecodingOptions decodingOptions{};
};

// An AudioProcessor that counts the copies of its samples it hands out.
class CopyCountingProcessor : public AudioProcessor {
public:
    using AudioProcessor::AudioProcessor;
    std::vector<float> audioSamples() const override {
        ++copies;
        return AudioProcessor::audioSamples();
    }
    mutable std::atomic<int> copies{0};
};

// A transcriber over a real AudioProcessor on a scripted 16 kHz microphone and a scripted task.
struct StreamTranscriberRig {
    using Settings = RigSettings;

    std::shared_ptr<ScriptedCaptureBackend> backend = std::make_shared<ScriptedCaptureBackend>();
    std::shared_ptr<CopyCountingProcessor> processor = std::make_shared<CopyCountingProcessor>(backend);
    std::shared_ptr<ScriptedTranscribeTask> task = std::make_shared<ScriptedTranscribeTask>(processor);
    StreamStateRecorder recorder;
    std::shared_ptr<std::atomic<int>> permissionRequests = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<TurnTranscriber> transcriber;

    explicit StreamTranscriberRig(const Settings& settings = {}) {
        backend->devices = {{1, "Mic", 1, 16000}};
        if (settings.defaultInput) backend->defaultDevice = 1;
        transcriber = std::make_unique<TurnTranscriber>(task, processor, settings.decodingOptions,
                                                        settings.requiredSegmentsForConfirmation,
                                                        settings.silenceThreshold, /*compressionCheckWindow=*/60,
                                                        settings.useVAD, recorder.callback(),
                                                        [backend = backend, asked = permissionRequests] {
                                                            ++*asked;
                                                            return AudioProcessor::requestRecordPermission(*backend);
                                                        });
    }
    // Records samples as if captured, in buffers of 0.1 s, without a running capture.
    void capture(std::size_t count, float amplitude = 0.1f) {
        while (count > 0) {
            const auto size = std::min<std::size_t>(count, 1600);
            processor->processBuffer(squareBuffer(amplitude, size));
            count -= size;
        }
    }
    // Waits for the running capture's stream, then delivers one 0.1 s buffer per amplitude on this thread.
    bool deliver(const std::vector<float>& amplitudes) {
        if (!waitUntil([&] {
                const auto stream = backend->lastStream();
                return stream && stream->isRunning();
            })) {
            return false;
        }
        const auto stream = backend->lastStream();
        for (const float amplitude : amplitudes) {
            if (!stream->deliver(*scriptedBuffer(stream->format, squareBuffer(amplitude)))) return false;
        }
        return true;
    }
};

}  // namespace sonara::testing
