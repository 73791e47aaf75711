#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/Core/Audio/AudioProcessor.h"
#include "engine/Core/Audio/SampleSource.h"
#include "engine/Core/AudioEncoder.h"
#include "engine/Core/Configurations/DecodingOptions.h"
#include "engine/Core/FeatureExtractor.h"
#include "engine/Core/Models/DecodingResult.h"
#include "engine/Core/Models/TranscriptionCallbacks.h"
#include "engine/Core/Models/TranscriptionResult.h"
#include "engine/Core/Models/TranscriptionSegment.h"
#include "engine/Core/Models/TranscriptionTimings.h"
#include "engine/Core/Models/WhisperTokenizer.h"
#include "engine/Core/Text/SegmentSeeker.h"
#include "engine/Core/TextDecoding.h"
#include "platform/ml/Half.h"
#include "platform/sys/Progress.h"
#include "support/PropertyLock.h"

namespace sonara {

// Turns one array of 16 kHz mono samples into one TranscriptionResult, window by window: pad, mel,
// encoder, decoding with temperature fallback, segments and (when asked) word timings. The stages are
// shared with the engine; the task owns none of them.
//
// Create it with std::make_shared: the decoder's progress reports reach the run's callback through a
// closure that holds the task weakly, so a task without a shared owner passes no reports on. A task
// serves one run at a time and may run again; its timings and progress carry over between runs.
class TranscribeTask : public std::enable_shared_from_this<TranscribeTask> {
public:
    // A null `progress` becomes a new Progress, a null `audioProcessor` a new AudioProcessor.
    TranscribeTask(TranscriptionTimings currentTimings, std::shared_ptr<platform::sys::Progress> progress,
                   std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<AudioEncoding> audioEncoder,
                   std::shared_ptr<FeatureExtracting> featureExtractor, std::shared_ptr<SegmentSeeking> segmentSeeker,
                   std::shared_ptr<TextDecoding> textDecoder, std::shared_ptr<const WhisperTokenizer> tokenizer);
    virtual ~TranscribeTask() = default;

    TranscribeTask(const TranscribeTask&) = delete;
    TranscribeTask& operator=(const TranscribeTask&) = delete;

    // The running timing sheet. Guarded by a lock: the decoder's progress reports read it from other
    // threads while a run writes it.
    virtual TranscriptionTimings timings() const;
    virtual void setTimings(TranscriptionTimings timings);
    virtual void modifyTimings(const std::function<void(TranscriptionTimings&)>& change);

    // Read once at the start of every run.
    virtual std::shared_ptr<const WhisperTokenizer> tokenizer() const;
    virtual void setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer);
    virtual void modifyTokenizer(const std::function<void(std::shared_ptr<const WhisperTokenizer>&)>& change);

    // Told each window's finished segments, on the run's thread, between windows. Set it before run.
    virtual SegmentDiscoveryCallback segmentDiscoveryCallback() const;
    virtual void setSegmentDiscoveryCallback(SegmentDiscoveryCallback callback);
    virtual void modifySegmentDiscoveryCallback(const std::function<void(SegmentDiscoveryCallback&)>& change);

    // Units are samples: total = samples covered by the seek clips, completed = samples passed.
    const std::shared_ptr<platform::sys::Progress>& progress() const { return progress_; }

    // Sees each padded window before the mel stage. Does nothing here.
    virtual void windowPreprocess(const AudioProcessorOutputType& paddedWindow, std::int64_t seek,
                                  std::int64_t segmentSize);
    // May replace a window's segments; `seek` is the window's start. Returns them unchanged here.
    virtual std::vector<TranscriptionSegment> windowPostProcess(std::int64_t seek, std::int64_t segmentSize,
                                                                std::vector<TranscriptionSegment> originalSegments);

    // Transcribes the whole array; no options means DecodingOptions(). The request's `verbose` is
    // replaced by whether the engine-wide log level is other than none. `callback` hears the decoder's
    // progress reports (with the task's window id) and may stop a window early by answering false.
    // `stop` is honoured after the audio step, after the mel step and before decoding in every window,
    // and is passed to every stage. Throws WhisperError (transcriptionFailed for refused options and
    // missing stage outputs, decodingFailed, or a stage's own), CancellationError, or a stage's error.
    virtual std::shared_ptr<TranscriptionResult> run(const std::vector<float>& audioArray,
                                                     const std::optional<DecodingOptions>& decodeOptions,
                                                     const TranscriptionCallback& callback = {},
                                                     std::stop_token stop = {});
    // The same over samples read as the windows reach them (a file decoded as it goes): each window's samples
    // are asked for when it is transcribed and released once the seek has passed them, and the audio's end is
    // looked for no further than the next window reaches. Without clip timestamps nothing is read ahead of the
    // windows; with them the audio is counted first. Also throws what reading the audio throws.
    virtual std::shared_ptr<TranscriptionResult> runOn(SampleSource& audio,
                                                       const std::optional<DecodingOptions>& decodeOptions,
                                                       const TranscriptionCallback& callback = {},
                                                       std::stop_token stop = {});

    // The result of a run: the text of the tokens below specialTokenBegin, trimmed of spaces and tabs
    // (line breaks stay); the language, or "en" without one; no seek time.
    virtual std::shared_ptr<TranscriptionResult> finalizeTranscriptionResult(const std::vector<std::int64_t>& tokens,
                                                                             std::vector<TranscriptionSegment> segments,
                                                                             const std::optional<std::string>& language,
                                                                             TranscriptionTimings timings) const;

    // The fallback temperatures of `options`, temperatureFallbackCount + 1 of them: temperature +
    // i × temperatureIncrementOnFallback, each operand, the product and the sum rounded to half
    // precision. The count must lie in 0 ..< the largest int64 (the run refuses others first).
    static std::vector<platform::ml::Half> temperatureFallbacks(const DecodingOptions& options);

private:
    struct Run;
    struct Window;

    std::shared_ptr<TranscriptionResult> runOver(SampleSource& audio,
                                                 const std::optional<DecodingOptions>& decodeOptions,
                                                 const TranscriptionCallback& callback, std::stop_token stop);
    void prepareRun(Run& run, SampleSource& audio, const std::optional<DecodingOptions>& decodeOptions);
    // The seconds of audio a run reports: from the first clip timestamp on, when there are any.
    static double inputAudioSeconds(std::int64_t sampleCount, const std::optional<DecodingOptions>& decodeOptions);
    // The clip's end, cut at the audio's: exact when that lies at most `reach` samples past the seek, beyond that
    // some place further than that (the audio is read no further to find it).
    static std::int64_t clipEnd(Run& run, const SeekClip& clip, std::int64_t reach);
    void transcribeClip(Run& run, const SeekClip& clip);
    void transcribeWindow(Run& run, const SeekClip& clip, std::int64_t windowLength, std::int64_t previousCompleted);
    AudioEncoderOutputType encodeWindow(Run& run, const Window& window);
    // False for a window without a segment list.
    bool seekAndSegment(Run& run, const Window& window, const DecodingResult& result);
    std::optional<std::vector<TranscriptionSegment>> addWordTimings(
        Run& run, const Window& window, const DecodingResult& result,
        const std::optional<std::vector<TranscriptionSegment>>& segments);
    void resetDecoderInputs(Run& run);
    TranscriptionCallback progressClosure(const TranscriptionCallback& callback);
    DecodingResult decodeWithFallback(Run& run, const AudioEncoderOutputType& encoderSegment,
                                      const TranscriptionCallback& callback);
    void detectLanguageForAttempt(Run& run, const AudioEncoderOutputType& encoderSegment, TokenSampling& sampler,
                                  platform::ml::Half temperature, DecodingOptions& attemptOptions);
    void addDecodingTimings(const DecodingResult& result);

    ferrox::PropertyLock<TranscriptionTimings> timings_;
    ferrox::PropertyLock<std::shared_ptr<const WhisperTokenizer>> tokenizer_;
    ferrox::PropertyLock<SegmentDiscoveryCallback> segmentDiscoveryCallback_;

    std::shared_ptr<platform::sys::Progress> progress_;
    std::shared_ptr<AudioEncoding> audioEncoder_;
    std::shared_ptr<FeatureExtracting> featureExtractor_;
    std::shared_ptr<SegmentSeeking> segmentSeeker_;
    std::shared_ptr<TextDecoding> textDecoder_;
    std::shared_ptr<AudioProcessing> audioProcessor_;
};

}  // namespace sonara
