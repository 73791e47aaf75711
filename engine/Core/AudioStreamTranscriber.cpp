/*
 * Transcribes a growing microphone recording in repeated passes while it is being captured. The
 * thread that calls startStreamTranscription stays in realtimeLoop, which copies the capture once
 * more than a second is new, decodes it and splits the segments into confirmed and unconfirmed
 * ones. Capture and decoder callbacks merely post to the mailbox, and a worker thread applies
 * those reports to the state. Both threads change state_ through assign with actor_ held, while
 * decoding itself runs without that lock. The end of the confirmed segments is passed to the next
 * pass as its clip start.
 */
#include "engine/Core/AudioStreamTranscriber.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <stdexcept>
#include <utility>

#include "engine/Core/CancellationError.h"
#include "engine/Utilities/CompressionRatio.h"
#include "engine/Utilities/Logging.h"
#include "engine/Utilities/UnicodeText.h"
#include "engine/Utilities/WhisperError.h"

namespace sonara {

namespace {

constexpr float sampleRate = 16000;
constexpr auto waitInterval = std::chrono::milliseconds(100);

// Called from the member initialisers, so a negative count throws before the worker thread exists.
// Later casts of these counts to size_t rely on this check.
std::int64_t checkedCount(std::int64_t count, const char* name) {
    if (count < 0) throw std::invalid_argument(std::string(name) + " must not be negative");
    return count;
}

}  // namespace

// Where the capture thread and the decoder leave their reports for the worker. It outlives the
// transcriber as long as a capture or task still holds a callback; once closed, reports are dropped.
struct AudioStreamTranscriber::Mailbox {
    // A 32-bit counter: waiting on it and ringing it are plain futex calls, no lock.
    std::atomic<std::uint32_t> bell{0};
    // A count is enough, because the worker reads the energies from the audio processor and not
    // from the block.
    std::atomic<std::uint64_t> pendingBlocks{0};
    std::atomic<bool> closed{false};
    std::mutex mutex;
    std::deque<TranscriptionProgress> reports;

    void ring() noexcept {
        // The release pairs with the worker's acquire load of the bell: a worker that sees the new
        // value also sees what was posted before it. This is why postBlock can add to its counter
        // with relaxed order.
        bell.fetch_add(1, std::memory_order_release);
        bell.notify_one();
    }
    // Runs on the capture thread: no lock, no allocation.
    void postBlock() noexcept {
        if (closed.load(std::memory_order_acquire)) return;
        pendingBlocks.fetch_add(1, std::memory_order_relaxed);
        ring();
    }
    void postProgress(const TranscriptionProgress& progress) {
        if (closed.load(std::memory_order_acquire)) return;
        {
            std::lock_guard lock(mutex);
            reports.push_back(progress);
        }
        // Rung after the lock is released, so the woken worker does not run straight into a held
        // mutex.
        ring();
    }
    void close() {
        // The flag must be set before the bell rings. In the other order the worker could wake,
        // find the box still open and go back to sleep, and the destructor's join would never
        // return.
        closed.store(true, std::memory_order_release);
        ring();
    }
};

AudioStreamTranscriber::AudioStreamTranscriber(
    std::shared_ptr<AudioEncoding> audioEncoder, std::shared_ptr<FeatureExtracting> featureExtractor,
    std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
    std::shared_ptr<const WhisperTokenizer> tokenizer, std::shared_ptr<AudioProcessing> audioProcessor,
    DecodingOptions decodingOptions, std::int64_t requiredSegmentsForConfirmation, float silenceThreshold,
    std::int64_t compressionCheckWindow, bool useVAD, StateChangeCallback stateChangeCallback,
    PermissionRequest requestRecordPermission)
    : AudioStreamTranscriber(
          std::make_shared<TranscribeTask>(TranscriptionTimings{}, platform::sys::Progress::make(),
                                           audioProcessor ? audioProcessor : std::make_shared<AudioProcessor>(),
                                           std::move(audioEncoder), std::move(featureExtractor),
                                           std::move(segmentSeeker), std::move(textDecoder), std::move(tokenizer)),
          std::move(audioProcessor), std::move(decodingOptions), requiredSegmentsForConfirmation, silenceThreshold,
          compressionCheckWindow, useVAD, std::move(stateChangeCallback), std::move(requestRecordPermission)) {}

AudioStreamTranscriber::AudioStreamTranscriber(std::shared_ptr<TranscribeTask> transcribeTask,
                                               std::shared_ptr<AudioProcessing> audioProcessor,
                                               DecodingOptions decodingOptions,
                                               std::int64_t requiredSegmentsForConfirmation, float silenceThreshold,
                                               std::int64_t compressionCheckWindow, bool useVAD,
                                               StateChangeCallback stateChangeCallback,
                                               PermissionRequest requestRecordPermission)
    : stateChangeCallback_(std::move(stateChangeCallback)),
      requiredSegmentsForConfirmation_(
          checkedCount(requiredSegmentsForConfirmation, "requiredSegmentsForConfirmation")),
      useVAD_(useVAD),
      silenceThreshold_(silenceThreshold),
      compressionCheckWindow_(checkedCount(compressionCheckWindow, "compressionCheckWindow")),
      transcribeTask_(std::move(transcribeTask)),
      audioProcessor_(std::move(audioProcessor)),
      decodingOptions_(std::move(decodingOptions)),
      requestRecordPermission_(std::move(requestRecordPermission)),
      mailbox_(std::make_shared<Mailbox>()) {
    if (!transcribeTask_) throw std::invalid_argument("AudioStreamTranscriber needs a transcription task");
    // The task pads windows with its own processor; capture goes through this one. A stages-built
    // task was given the same one above.
    if (!audioProcessor_) audioProcessor_ = std::make_shared<AudioProcessor>();
    if (!requestRecordPermission_) requestRecordPermission_ = [] { return AudioProcessor::requestRecordPermission(); };
    // Started last, when the members the thread uses are set and the argument checks that can
    // throw are past.
    worker_ = std::jthread([this] { applyReports(); });
}

AudioStreamTranscriber::~AudioStreamTranscriber() {
    // Closing has to come before the join, since the worker may be asleep on the bell. The stop
    // request of a jthread would not wake it, as applyReports does not look at a stop token.
    mailbox_->close();
    if (worker_.joinable()) worker_.join();
}

// Callers hold actor_, and the state callback runs under it, so a slow callback holds up other
// users of the state. Each call reports one field, even when the value is unchanged; an update of
// several fields is therefore seen as several steps.
template <typename T>
void AudioStreamTranscriber::assign(T State::*field, T value) {
    if (!stateChangeCallback_) {
        state_.*field = std::move(value);
        return;
    }
    const State before = state_;
    state_.*field = std::move(value);
    // A copy: the callback may call back in and change the state while it looks at this one.
    const State after = state_;
    stateChangeCallback_(before, after);
}

AudioStreamTranscriber::State AudioStreamTranscriber::state() const {
    std::lock_guard lock(actor_);
    return state_;
}

// Blocks its caller until recording stops, a pass fails or `stop` is requested. Permission is
// asked without actor_, because the answer may take long and state() and stopStreamTranscription
// need the lock meanwhile.
void AudioStreamTranscriber::startStreamTranscription(std::stop_token stop) {
    {
        std::lock_guard lock(actor_);
        if (state_.isRecording) return;
    }
    if (!requestRecordPermission_()) {
        static constexpr const char* denied = "Microphone access was not granted.";
        Logging::error(denied);
        throw WhisperError::microphoneUnavailable(denied);
    }
    {
        std::lock_guard lock(actor_);
        // Another start may have won while permission was asked.
        if (state_.isRecording) return;
        // Set before the capture starts, so another start that gets the lock later returns at
        // once. If the capture throws, the flag is taken back and a later start can try again.
        assign(&State::isRecording, true);
        try {
            // The callback holds the mailbox and not the transcriber, so a block that arrives
            // during destruction touches no dead object.
            audioProcessor_->startRecordingLive(std::nullopt, [mailbox = mailbox_](const std::vector<float>&) {
                mailbox->postBlock();
            });
        } catch (...) {
            assign(&State::isRecording, false);
            throw;
        }
    }
    Logging::info("Realtime transcription has started");
    realtimeLoop(stop);
}

// Does not interrupt a pass that is already decoding: its segments are still applied when it
// finishes, and the loop then sees the cleared flag.
void AudioStreamTranscriber::stopStreamTranscription() {
    std::lock_guard lock(actor_);
    assign(&State::isRecording, false);
    audioProcessor_->stopRecording();
    recordingChanged_.notify_all();
    Logging::info("Realtime transcription has ended");
}

void AudioStreamTranscriber::realtimeLoop(std::stop_token stop) {
    while (true) {
        {
            std::lock_guard lock(actor_);
            if (!state_.isRecording) return;
        }
        try {
            transcribeCurrentBuffer(stop);
        } catch (const std::exception& error) {
            // The error is logged and not rethrown, so startStreamTranscription returns normally
            // after a failed pass.
            Logging::error(std::string("Error: ") + error.what());
            // A failed loop must not leave the microphone open behind a flag that says it records.
            std::lock_guard lock(actor_);
            // Recording may have been stopped while the pass was failing, hence the second look at
            // the flag. The nested call locks actor_ again on this thread, so actor_ has to be a
            // recursive mutex.
            if (state_.isRecording) stopStreamTranscription();
            return;
        }
    }
}

void AudioStreamTranscriber::transcribeCurrentBuffer(std::stop_token stop) {
    std::vector<float> samples;
    bool wait = false;
    {
        std::lock_guard lock(actor_);
        // The loop looks every 0.1 s; the capture is copied only for a pass, not to measure it.
        const auto count = audioProcessor_->audioSampleCount();
        // With 40000 samples captured and 16000 at the last pass, 24000 / 16000 = 1.5 s are new
        // and a pass may run. Exactly 1 s still waits.
        const float newAudioSeconds = static_cast<float>(count - state_.lastBufferSize) / sampleRate;
        if (newAudioSeconds <= 1.0f) {
            wait = true;
        } else if (useVAD_ && !AudioProcessor::isVoiceDetected(audioProcessor_->relativeEnergy(), newAudioSeconds,
                                                               silenceThreshold_)) {
            // lastBufferSize stays as it was, so the unheard stretch keeps growing and the next
            // look for voice covers all of it.
            Logging::debug("No voice detected, skipping transcribe");
            wait = true;
        } else {
            samples = audioProcessor_->audioSamples();
            // Taken from the copy and not from `count`, since the capture may have grown between
            // the two calls. Samples that arrive during the pass then count as new for the next
            // one.
            assign(&State::lastBufferSize, static_cast<std::int64_t>(samples.size()));
        }
    }
    if (wait) {
        waitForAudio(stop);
        return;
    }
    // Runs without actor_, so the worker can show progress and a stop can get through during a
    // long decode.
    const auto result = transcribeAudioSamples(samples, stop);
    std::lock_guard lock(actor_);
    assign(&State::currentText, std::string());
    assign(&State::unconfirmedText, std::vector<std::string>());
    confirmSegments(result->segments());
}

void AudioStreamTranscriber::waitForAudio(std::stop_token stop) {
    // The wait gives up one level of the lock, so the caller must not hold actor_ here; otherwise
    // stopStreamTranscription could not get in to end the wait.
    std::unique_lock lock(actor_);
    if (state_.currentText.empty()) assign(&State::currentText, std::string(waitingForSpeechText));
    // Stopping ends the wait early; the loop then sees the flag.
    recordingChanged_.wait_for(lock, stop, waitInterval, [this] { return !state_.isRecording; });
    // A stop request also ends the wait, and this check turns it into an exception that leaves the
    // loop.
    checkCancellation(stop);
}

// Holds back the newest segments, which more audio may still change, and confirms those before
// them. With 2 required and 5 segments, the first 3 are confirmed and the last 2 stay unconfirmed.
// The caller holds actor_.
void AudioStreamTranscriber::confirmSegments(const std::vector<TranscriptionSegment>& segments) {
    const auto required = static_cast<std::size_t>(requiredSegmentsForConfirmation_);
    // Past this point at least one segment is left to confirm, which confirmed.back() below
    // depends on.
    if (segments.size() <= required) {
        assign(&State::unconfirmedSegments, segments);
        return;
    }
    const auto split = segments.end() - static_cast<std::ptrdiff_t>(required);
    const std::vector<TranscriptionSegment> confirmed(segments.begin(), split);
    // A pass that gets no further than the confirmed end adds nothing, so that end never moves
    // backwards and the next clip start does not either.
    if (confirmed.back().end > state_.lastConfirmedSegmentEndSeconds) {
        assign(&State::lastConfirmedSegmentEndSeconds, confirmed.back().end);
        const auto& known = state_.confirmedSegments;
        // Looks for the new run as one unbroken sequence; a run that is already there is not
        // appended a second time.
        if (std::search(known.begin(), known.end(), confirmed.begin(), confirmed.end()) == known.end()) {
            auto grown = known;
            grown.insert(grown.end(), confirmed.begin(), confirmed.end());
            assign(&State::confirmedSegments, std::move(grown));
        }
    }
    // Replaced and not appended to, because the next pass decodes this stretch again.
    assign(&State::unconfirmedSegments, std::vector<TranscriptionSegment>(split, segments.end()));
}

std::shared_ptr<TranscriptionResult> AudioStreamTranscriber::transcribeAudioSamples(const std::vector<float>& samples,
                                                                                    std::stop_token stop) {
    DecodingOptions options;
    {
        std::lock_guard lock(actor_);
        options = decodingOptions_;
        // Each pass hands over the whole recording but starts after the confirmed text: once
        // segments are confirmed up to 12.5 s, the list is {12.5}.
        options.clipTimestamps = {state_.lastConfirmedSegmentEndSeconds};
    }
    // Captures copies and the mailbox, not `this`, so the decoder can call it without taking
    // actor_.
    TranscriptionCallback callback = [mailbox = mailbox_, options, window = compressionCheckWindow_](
                                         const TranscriptionProgress& progress) -> std::optional<bool> {
        mailbox->postProgress(progress);
        return shouldStopEarly(progress, options, window);
    };
    auto result = transcribeTask_->run(samples, options, callback, stop);
    // The caller dereferences the result unchecked, so a null one must become an exception here.
    if (!result) throw WhisperError::transcriptionFailed("Transcription produced no result");
    return result;
}

void AudioStreamTranscriber::onAudioBufferCallback() {
    std::lock_guard lock(actor_);
    // The energies are read when the report is applied, so several blocks counted in one batch may
    // each report the same, newest values.
    assign(&State::bufferEnergy, audioProcessor_->relativeEnergy());
}

void AudioStreamTranscriber::onProgressCallback(const TranscriptionProgress& progress) {
    std::lock_guard lock(actor_);
    const auto fallbacks = static_cast<std::int64_t>(progress.timings.totalDecodingFallbacks);
    // Shorter text: the decoder moved on to a new window, or fell back and started the window again.
    if (characterCount(progress.text) < characterCount(state_.currentText)) {
        // If the shown text has 40 characters and 5 arrive with the fallback count unchanged, a
        // new window has begun and the 40 are kept as unconfirmed. If the count has changed, they
        // belong to a rejected attempt and are dropped.
        if (fallbacks == state_.currentFallbacks) {
            auto texts = state_.unconfirmedText;
            texts.push_back(state_.currentText);
            assign(&State::unconfirmedText, std::move(texts));
        } else {
            Logging::info("Fallback occured: " + std::to_string(fallbacks));
        }
    }
    assign(&State::currentText, progress.text);
    assign(&State::currentFallbacks, fallbacks);
}

void AudioStreamTranscriber::applyReports() {
    auto& box = *mailbox_;
    while (!box.closed.load(std::memory_order_acquire)) {
        // The bell must be read before the reports are taken. A post that comes later changes its
        // value, so the wait below returns at once; read afterwards, that post could be slept
        // through.
        const auto rung = box.bell.load(std::memory_order_acquire);
        auto blocks = box.pendingBlocks.exchange(0, std::memory_order_acq_rel);
        std::deque<TranscriptionProgress> reports;
        {
            std::lock_guard lock(box.mutex);
            // Swapping keeps the lock short, so the decoder can go on posting while this batch is
            // applied.
            reports.swap(box.reports);
        }
        try {
            // Checked before each report, so that a destructor waiting in join does not sit
            // through the whole backlog.
            for (; blocks > 0 && !box.closed.load(std::memory_order_acquire); --blocks) onAudioBufferCallback();
            for (const auto& report : reports) {
                if (box.closed.load(std::memory_order_acquire)) break;
                onProgressCallback(report);
            }
        } catch (const std::exception& error) {
            // An exception leaving the thread function would end the process. Caught here, one
            // from a state callback costs the rest of this batch and the worker carries on.
            Logging::error(std::string("Error: ") + error.what());
        }
        box.bell.wait(rung, std::memory_order_acquire);
    }
}

// Returns false to ask the decoder to stop and nothing to leave the choice to it; it never returns
// true.
std::optional<bool> AudioStreamTranscriber::shouldStopEarly(const TranscriptionProgress& progress,
                                                            const DecodingOptions& options,
                                                            std::int64_t compressionCheckWindow) {
    const auto& tokens = progress.tokens;
    // Without a threshold there is nothing to compare the ratio with.
    if (options.compressionRatioThreshold && compressionCheckWindow >= 0 &&
        tokens.size() > static_cast<std::size_t>(compressionCheckWindow)) {
        // Repeated tokens compress well, so a high ratio in the newest ones shows a decoder caught
        // in a loop. With a window of 60 and 100 tokens, tokens 40 to 99 are measured; with
        // exactly 60 the check is not made yet.
        const std::span<const std::int64_t> newest(tokens.end() - compressionCheckWindow, tokens.end());
        if (compressionRatio(newest) > *options.compressionRatioThreshold) return false;
    }
    if (progress.avgLogprob && options.logProbThreshold && *progress.avgLogprob < *options.logProbThreshold) {
        return false;
    }
    return std::nullopt;
}

}  // namespace sonara
