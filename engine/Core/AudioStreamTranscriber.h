#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "engine/Core/Audio/AudioProcessor.h"
#include "engine/Core/AudioEncoder.h"
#include "engine/Core/Configurations/DecodingOptions.h"
#include "engine/Core/FeatureExtractor.h"
#include "engine/Core/Models/TranscriptionProgress.h"
#include "engine/Core/Models/TranscriptionResult.h"
#include "engine/Core/Models/TranscriptionSegment.h"
#include "engine/Core/Models/WhisperTokenizer.h"
#include "engine/Core/Text/SegmentSeeker.h"
#include "engine/Core/TextDecoding.h"
#include "engine/Core/TranscribeTask.h"

namespace sonara {

// Transcribes live capture: while recording, it re-transcribes everything captured so far from the
// end of the last confirmed segment, and confirms the segments that enough newer ones follow.
//
// All state is serialised like an actor's: one lock guards it, and the reports of the capture thread
// (one per captured block) and of the decoder (one per progress report) are applied by one worker
// thread of the transcriber, each kind in arrival order. The capture thread only bumps a counter. The state callback
// runs synchronously after every single assignment to a State field, with the lock held; it may call back into the
// transcriber.
class AudioStreamTranscriber {
public:
    struct State {
        bool isRecording = false;
        std::int64_t currentFallbacks = 0;
        // Captured samples at the start of the last pass.
        std::int64_t lastBufferSize = 0;
        float lastConfirmedSegmentEndSeconds = 0;
        // The capture's relative energy per block.
        std::vector<float> bufferEnergy{};
        // Text of the window being decoded, or "Waiting for speech...".
        std::string currentText{};
        std::vector<TranscriptionSegment> confirmedSegments{};
        std::vector<TranscriptionSegment> unconfirmedSegments{};
        // Texts of the earlier windows of the running pass.
        std::vector<std::string> unconfirmedText{};

        friend bool operator==(const State&, const State&) = default;
    };

    // Told the state before and after each assignment.
    using StateChangeCallback = std::function<void(const State& oldState, const State& newState)>;
    // Whether recording is allowed.
    using PermissionRequest = std::function<bool()>;

    static constexpr std::string_view waitingForSpeechText = "Waiting for speech...";

    // Runs a TranscribeTask of its own over the stages. `requiredSegmentsForConfirmation` and
    // `compressionCheckWindow` are counts: a negative one throws std::invalid_argument. Permission is
    // asked of the system's audio input unless `requestRecordPermission` is given.
    AudioStreamTranscriber(std::shared_ptr<AudioEncoding> audioEncoder,
                           std::shared_ptr<FeatureExtracting> featureExtractor,
                           std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
                           std::shared_ptr<const WhisperTokenizer> tokenizer,
                           std::shared_ptr<AudioProcessing> audioProcessor, DecodingOptions decodingOptions,
                           std::int64_t requiredSegmentsForConfirmation = 2, float silenceThreshold = 0.3f,
                           std::int64_t compressionCheckWindow = 60, bool useVAD = true,
                           StateChangeCallback stateChangeCallback = {},
                           PermissionRequest requestRecordPermission = {});
    // Runs the given task for every pass.
    AudioStreamTranscriber(std::shared_ptr<TranscribeTask> transcribeTask,
                           std::shared_ptr<AudioProcessing> audioProcessor, DecodingOptions decodingOptions,
                           std::int64_t requiredSegmentsForConfirmation = 2, float silenceThreshold = 0.3f,
                           std::int64_t compressionCheckWindow = 60, bool useVAD = true,
                           StateChangeCallback stateChangeCallback = {},
                           PermissionRequest requestRecordPermission = {});
    // Waits for the worker to finish the report it is applying; later reports are dropped. Capture
    // is left as it is: stop it first.
    virtual ~AudioStreamTranscriber();

    AudioStreamTranscriber(const AudioStreamTranscriber&) = delete;
    AudioStreamTranscriber& operator=(const AudioStreamTranscriber&) = delete;

    // Starts capture on the default input and runs passes until recording stops, a pass fails or
    // `stop` is requested; returns at once when already recording. Throws WhisperError
    // (microphoneUnavailable) when recording is not allowed, and the capture's error when it cannot
    // start; either way recording is off afterwards. A failing pass is logged, ends capture and
    // returns normally.
    void startStreamTranscription(std::stop_token stop = {});
    // Clears the recording flag and stops capture; the running pass completes first.
    void stopStreamTranscription();

    State state() const;

    // False (stop this window) when the newest `compressionCheckWindow` tokens compress too well
    // (only with a compression threshold, and only when more tokens than that were decoded) or the
    // average log-probability is under its threshold; none otherwise. Never true.
    static std::optional<bool> shouldStopEarly(const TranscriptionProgress& progress, const DecodingOptions& options,
                                               std::int64_t compressionCheckWindow);

protected:
    // One turn of the loop: waits 100 ms, or transcribes the capture and confirms segments.
    void transcribeCurrentBuffer(std::stop_token stop);

private:
    struct Mailbox;

    void realtimeLoop(std::stop_token stop);
    void onAudioBufferCallback();
    void onProgressCallback(const TranscriptionProgress& progress);
    std::shared_ptr<TranscriptionResult> transcribeAudioSamples(const std::vector<float>& samples,
                                                                std::stop_token stop);
    void confirmSegments(const std::vector<TranscriptionSegment>& segments);
    void waitForAudio(std::stop_token stop);
    void applyReports();

    // Assigns one field and reports the change.
    template <typename T>
    void assign(T State::*field, T value);

    mutable std::recursive_mutex actor_;
    std::condition_variable_any recordingChanged_;
    State state_;
    StateChangeCallback stateChangeCallback_;
    std::int64_t requiredSegmentsForConfirmation_;
    bool useVAD_;
    float silenceThreshold_;
    std::int64_t compressionCheckWindow_;
    std::shared_ptr<TranscribeTask> transcribeTask_;
    std::shared_ptr<AudioProcessing> audioProcessor_;
    DecodingOptions decodingOptions_;
    PermissionRequest requestRecordPermission_;

    std::shared_ptr<Mailbox> mailbox_;
    std::jthread worker_;
};

}  // namespace sonara
