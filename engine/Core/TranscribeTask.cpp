/*
 * Turns audio samples into a transcription by moving a seek position through each requested clip,
 * one window at a time. A run first checks its options and prepares the decoder inputs; each
 * window is then read, padded, turned into features, encoded and decoded, and its segments decide
 * where the next window starts. One Run object carries the seek, the collected tokens and
 * segments, and the decoder inputs between these steps, so the inputs must be reset after every
 * window. Timings, progress, tokenizer and the discovery callback belong to the task itself. The
 * collected tokens become the final text after the last clip.
 */
#include "engine/Core/TranscribeTask.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <utility>

#include "engine/Core/CancellationError.h"
#include "engine/Core/Models/EngineDefaults.h"
#include "engine/Core/Results/ResultOperations.h"
#include "engine/Core/TranscribeTaskRun.h"
#include "engine/Utilities/Logging.h"
#include "engine/Utilities/WhisperError.h"

namespace sonara {

using transcribetask::Clock;
using transcribetask::secondsSince;

namespace {

// Samples per second, the factor between seconds and seek positions: 1.5 s is sample 24000.
constexpr std::int64_t sampleRate = 16000;

// The wall clock as "2024-05-01 10:20:30 +0000".
std::string currentDateDescription() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // gmtime_r fills the caller's own struct, where gmtime would share a static one between
    // threads. The literal +0000 in the format holds because the fields are UTC.
    gmtime_r(&now, &utc);
    char buffer[40];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &utc);
    return buffer;
}

std::string formatTwoDecimals(float value) {
    // The largest float prints 39 digits before the point, so sign, point, two decimals and the
    // terminator still fit.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", static_cast<double>(value));
    return buffer;
}

// Three significant digits in plain notation: 0.500, 12.3, 1230.
std::string formatThreeSignificant(float value) {
    // Infinity and NaN must leave here, since the exponent below could not be converted to an int.
    if (!std::isfinite(value)) return Logging::describe(value);
    const double v = value;
    int decimals = 2;
    // The decimal exponent sets the decimals: 12.3 has exponent 1 and gets 1, 0.5 has exponent -1
    // and gets 3, 1230 would get -1 and is held at 0. Zero has no logarithm and keeps 2, giving
    // "0.00".
    if (v != 0) decimals = std::max(0, 2 - static_cast<int>(std::floor(std::log10(std::fabs(v)))));
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, v);
    // Rounding may carry into a new digit (9.996 gives "10.00"): one decimal fewer then.
    if (decimals > 0 && std::fabs(std::strtod(buffer, nullptr)) >= std::pow(10.0, 3 - decimals)) {
        // For 9.996 the first pass used 2 decimals, the limit is 10 to the power 1, and this
        // second pass prints "10.0".
        std::snprintf(buffer, sizeof buffer, "%.*f", decimals - 1, v);
    }
    return buffer;
}

// Reads the first element whatever the array's number type; floating values are cut toward zero.
// prepareRun uses it to learn the cache length the decoder inputs start from, and an empty array
// throws rather than being read.
std::int64_t firstElementAsInteger(const platform::ml::MultiArray& array) {
    using platform::ml::DataType;
    if (array.count() < 1) throw WhisperError::transcriptionFailed("Decoder inputs hold no cache length");
    switch (array.dataType()) {
        case DataType::int32: return array.data<std::int32_t>()[0];
        case DataType::float32: return static_cast<std::int64_t>(array.data<float>()[0]);
        case DataType::float16: return static_cast<std::int64_t>(array.data<platform::ml::Half>()[0].toFloat());
        case DataType::bfloat16: break;  // weights only: no array holds it
    }
    return 0;
}

// Unicode space separators (category Zs) and the tab, as UTF-8; line breaks are not among them.
constexpr std::string_view spaceSeparators[] = {"\t",     " ",      "\u00A0", "\u1680", "\u2000", "\u2001",
                                                "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007",
                                                "\u2008", "\u2009", "\u200A", "\u202F", "\u205F", "\u3000"};

// Cuts separators off a view and copies once at the end. Whole UTF-8 sequences are compared, so a
// multi-byte space is removed entirely or not at all. A line break stops the trimming: " \n a "
// becomes "\n a".
std::string trimmingSpacesAndTabs(std::string_view text) {
    // Removes at most one separator from the captured view and tells whether it did. An empty text
    // matches none, which ends the loops below.
    const auto trimOne = [&text](bool front) {
        for (const auto separator : spaceSeparators) {
            if (front ? text.starts_with(separator) : text.ends_with(separator)) {
                text = front ? text.substr(separator.size()) : text.substr(0, text.size() - separator.size());
                return true;
            }
        }
        return false;
    };
    while (trimOne(true)) {
    }
    while (trimOne(false)) {
    }
    return std::string(text);
}

// A clip that runs to the end of the audio shows `sampleCount` as its end.
std::string describeClips(const std::vector<SeekClip>& clips, std::int64_t sampleCount) {
    std::string text = "[";
    for (std::size_t i = 0; i < clips.size(); ++i) {
        if (i > 0) text += ", ";
        // With 48000 samples, the open clip {0, largest int64} reads "(start: 0, end: 48000)".
        text += "(start: " + std::to_string(clips[i].start) +
                ", end: " + std::to_string(std::min(clips[i].end, sampleCount)) + ")";
    }
    return text + "]";
}

// Refuses options with which the window loop could not end or would read outside the samples, and
// returns the seek clips, each cut at the end of the audio. Without clip timestamps the one clip runs to
// the end of the audio, whose place a file tells only once it is read there: that end stays the largest
// int64 and the windows cut it as they reach it. Clip timestamps are checked against the whole audio,
// which is counted for them.
std::vector<SeekClip> validatedSeekClips(const DecodingOptions& options, SampleSource& audio) {
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    // The largest int64 is refused too, so that adding one to an accepted count cannot overflow.
    if (options.temperatureFallbackCount < 0 || options.temperatureFallbackCount == largest) {
        throw WhisperError::transcriptionFailed("temperatureFallbackCount must lie in 0 ..< " +
                                                std::to_string(largest) + ", got " +
                                                std::to_string(options.temperatureFallbackCount));
    }
    // seekAndSegment applies this limit after it has forced the seek forward, so a limit of 0
    // would put the seek back on the window's start and repeat that window endlessly.
    if (options.maxWindowSeek && *options.maxWindowSeek <= 0) {
        throw WhisperError::transcriptionFailed("maxWindowSeek must be positive, got " +
                                                std::to_string(*options.maxWindowSeek));
    }
    // The same product is converted to int64 in transcribeClip, and that conversion is undefined
    // outside the integer's range. 0x1p63f is the first float past that range; NaN and infinity
    // fail the finite test.
    const float padding = options.windowClipTime * static_cast<float>(sampleRate);
    if (!std::isfinite(padding) || padding < 0 || padding >= 0x1p63f) {
        throw WhisperError::transcriptionFailed(
            "windowClipTime must be a finite number of seconds, 0 or more and "
            "within the sample range, got " +
            Logging::describe(options.windowClipTime));
    }
    if (options.clipTimestamps.empty()) return {{0, largest}};
    const std::int64_t sampleCount = audio.count();
    std::vector<SeekClip> clips;
    try {
        clips = options.prepareSeekClips(sampleCount);
    } catch (const std::invalid_argument& error) {
        // Rethrown as a WhisperError so that a bad clip list reaches the caller like the other
        // refused options. Other exception types pass through unchanged.
        throw WhisperError::transcriptionFailed(std::string("Invalid clipTimestamps: ") + error.what());
    }
    for (auto& clip : clips) {
        // A start equal to the sample count is allowed and gives an empty clip. An end past the
        // audio is no error: with 48000 samples, 16000 to 60000 becomes 16000 to 48000.
        if (clip.start < 0 || clip.start > sampleCount || clip.end < clip.start) {
            // Passing the clip's own end as the sample count turns off the cut in describeClips,
            // so the message shows the end as it was requested.
            throw WhisperError::transcriptionFailed("Seek clip " + describeClips({clip}, clip.end) +
                                                    " lies outside the " + std::to_string(sampleCount) +
                                                    " samples of the audio");
        }
        clip.end = std::min(clip.end, sampleCount);
    }
    return clips;
}

}  // namespace

namespace transcribetask {

// Shows the prompt as quoted token strings for the debug log. An id the tokenizer does not know
// appears as "" and keeps its place in the list.
std::string describePrompt(const std::vector<std::int64_t>& prompt, const WhisperTokenizer& tokenizer) {
    std::string text = "[";
    for (std::size_t i = 0; i < prompt.size(); ++i) {
        if (i > 0) text += ", ";
        text += "\"" + tokenizer.convertIdToToken(prompt[i]).value_or("") + "\"";
    }
    return text + "]";
}

// Begins the interval on construction and ends it on destruction, so it is closed as well when the
// enclosing scope is left by an exception.
SignpostScope::SignpostScope(std::string_view name)
    : name_(name), interval_(Logging::beginSignpost(name, Logging::TranscribeTask::signposter())) {}

SignpostScope::~SignpostScope() { Logging::endSignpost(name_, interval_, Logging::TranscribeTask::signposter()); }

}  // namespace transcribetask

// A missing progress or audio processor is replaced by a default one. The other stages and the
// tokenizer may be null here; prepareRun refuses to start a run without them.
TranscribeTask::TranscribeTask(TranscriptionTimings currentTimings, std::shared_ptr<platform::sys::Progress> progress,
                               std::shared_ptr<AudioProcessing> audioProcessor,
                               std::shared_ptr<AudioEncoding> audioEncoder,
                               std::shared_ptr<FeatureExtracting> featureExtractor,
                               std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
                               std::shared_ptr<const WhisperTokenizer> tokenizer)
    : timings_(currentTimings),
      tokenizer_(std::move(tokenizer)),
      progress_(progress ? std::move(progress) : platform::sys::Progress::make()),
      audioEncoder_(std::move(audioEncoder)),
      featureExtractor_(std::move(featureExtractor)),
      segmentSeeker_(std::move(segmentSeeker)),
      textDecoder_(std::move(textDecoder)),
      audioProcessor_(audioProcessor ? std::move(audioProcessor) : std::make_shared<AudioProcessor>()) {}

TranscriptionTimings TranscribeTask::timings() const { return timings_.get(); }

void TranscribeTask::setTimings(TranscriptionTimings timings) { timings_.set(timings); }

// The steps of a run record their figures through here and not through setTimings, which replaces
// all fields at once: each change touches its own fields and leaves the rest as they were.
void TranscribeTask::modifyTimings(const std::function<void(TranscriptionTimings&)>& change) {
    timings_.modify(change);
}

std::shared_ptr<const WhisperTokenizer> TranscribeTask::tokenizer() const { return tokenizer_.get(); }

// prepareRun takes the tokenizer once for the run it prepares, while finalizeTranscriptionResult
// asks for it again when it builds the text.
void TranscribeTask::setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) {
    tokenizer_.set(std::move(tokenizer));
}

void TranscribeTask::modifyTokenizer(const std::function<void(std::shared_ptr<const WhisperTokenizer>&)>& change) {
    tokenizer_.modify(change);
}

SegmentDiscoveryCallback TranscribeTask::segmentDiscoveryCallback() const { return segmentDiscoveryCallback_.get(); }

// seekAndSegment fetches the callback anew for each window with segments, so one set during a run
// is used from the next such window on.
void TranscribeTask::setSegmentDiscoveryCallback(SegmentDiscoveryCallback callback) {
    segmentDiscoveryCallback_.set(std::move(callback));
}

void TranscribeTask::modifySegmentDiscoveryCallback(const std::function<void(SegmentDiscoveryCallback&)>& change) {
    segmentDiscoveryCallback_.modify(change);
}

// Does nothing here. encodeWindow calls it with the padded audio before the features are computed,
// and its time counts as audio processing.
void TranscribeTask::windowPreprocess(const AudioProcessorOutputType& /*paddedWindow*/, std::int64_t /*seek*/,
                                      std::int64_t /*segmentSize*/) {}

// Returns the segments unchanged. What it returns is what the discovery callback receives and what
// enters the run's tokens and segments; the seek is already settled by then.
std::vector<TranscriptionSegment> TranscribeTask::windowPostProcess(
    std::int64_t /*seek*/, std::int64_t /*segmentSize*/, std::vector<TranscriptionSegment> originalSegments) {
    return originalSegments;
}

std::shared_ptr<TranscriptionResult> TranscribeTask::run(const std::vector<float>& audioArray,
                                                         const std::optional<DecodingOptions>& decodeOptions,
                                                         const TranscriptionCallback& callback, std::stop_token stop) {
    ArraySampleSource audio(audioArray);
    return runOver(audio, decodeOptions, callback, std::move(stop));
}

std::shared_ptr<TranscriptionResult> TranscribeTask::runOn(SampleSource& audio,
                                                           const std::optional<DecodingOptions>& decodeOptions,
                                                           const TranscriptionCallback& callback,
                                                           std::stop_token stop) {
    return runOver(audio, decodeOptions, callback, std::move(stop));
}

// The common path of run and runOn. prepareRun must come first, because the clip loop relies on
// the checked clips, the stages and the decoder inputs it sets up. An error or a cancellation
// leaves by exception, without a partial result.
std::shared_ptr<TranscriptionResult> TranscribeTask::runOver(SampleSource& audio,
                                                             const std::optional<DecodingOptions>& decodeOptions,
                                                             const TranscriptionCallback& callback,
                                                             std::stop_token stop) {
    transcribetask::SignpostScope interval("TranscribeAudio");
    // Keeps an earlier start that the timings already carry, so that fullPipeline can include work
    // done before this call.
    modifyTimings([](TranscriptionTimings& t) { t.pipelineStart = std::min(t.pipelineStart, currentAbsoluteTime()); });
    Logging::debug("Starting pipeline at: " + currentDateDescription());

    Run run;
    run.stop = std::move(stop);
    run.callback = progressClosure(callback);
    prepareRun(run, audio, decodeOptions);

    const double loopStart = currentAbsoluteTime();
    for (const auto& clip : run.seekClips) transcribeClip(run, clip);

    // The windows have read the audio to its end (or the clip timestamps had it counted), so its length is
    // known now where prepareRun could only take what a file declares.
    const double audioSeconds = inputAudioSeconds(audio.count(), decodeOptions);
    // Silent windows and the padding left undecoded at a clip's end add nothing to the progress,
    // so it is brought to its total here.
    progress_->setCompletedUnitCount(progress_->totalUnitCount());
    modifyTimings([loopStart, audioSeconds](TranscriptionTimings& t) {
        const double now = currentAbsoluteTime();
        t.inputAudioSeconds = audioSeconds;
        // The loop time leaves out prepareRun, the full time includes it: with a pipeline start of
        // 10, a loop start of 12 and now 20, they are 8 and 10.
        t.decodingLoop = now - loopStart;
        t.fullPipeline = now - t.pipelineStart;
    });
    return finalizeTranscriptionResult(run.tokens, std::move(run.segments), run.detectedLanguage, timings());
}

// Fills the run in an order that finds bad options, a missing tokenizer or a missing stage before
// any decoder work. The inputs must exist before the prefill, and the prefill must be over before
// its cache length is read.
void TranscribeTask::prepareRun(Run& run, SampleSource& audio, const std::optional<DecodingOptions>& decodeOptions) {
    run.options = decodeOptions.value_or(DecodingOptions{});
    // The log level decides this, whatever the caller's options say.
    run.options.verbose = Logging::shared().logLevel() != Logging::LogLevel::none;
    // A window's last step, at position sampleLength - 1, marks position sampleLength in the masks, and no
    // step goes past the decoding context: the resets cover exactly the positions a window can touch.
    run.maxTokenContext = Constants::maxTokenContext;
    if (decodeOptions) {
        // A sampleLength of 100 gives 101 positions if the context is larger than that; a negative
        // one counts as 0 and gives 1.
        const auto steps = std::clamp<std::int64_t>(decodeOptions->sampleLength, 0, Constants::maxTokenContext - 1);
        run.maxTokenContext = steps + 1;
    }
    run.audio = &audio;
    run.seekClips = validatedSeekClips(run.options, audio);
    run.tokenizer = tokenizer();
    if (!run.tokenizer) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
    if (!audioEncoder_ || !featureExtractor_ || !segmentSeeker_ || !textDecoder_) {
        throw WhisperError::modelsUnavailable("The transcription task lacks a stage");
    }

    const std::int64_t sampleCount = audio.expectedCount();
    const double audioSeconds = inputAudioSeconds(sampleCount, decodeOptions);
    modifyTimings([audioSeconds](TranscriptionTimings& t) { t.inputAudioSeconds = audioSeconds; });

    auto start = Clock::now();
    // The prompt starts as this one token and stays so when usePrefillPrompt is off.
    run.decoderInputs = textDecoder_->prepareDecoderInputs({run.tokenizer->specialTokens().startOfTranscriptToken});
    const double initTime = secondsSince(start);
    modifyTimings([&](TranscriptionTimings& t) { t.decodingInit = initTime; });
    Logging::debug("Decoder init time: " + Logging::describe(initTime));

    start = Clock::now();
    if (run.options.usePrefillPrompt) textDecoder_->prefillDecoderInputs(*run.decoderInputs, run.options, run.stop);
    // The state each window starts from: 0 when no cache columns were prefilled, otherwise their
    // number. It must be read before the first window, since decoding advances the cache length.
    run.prefilledCacheSize = firstElementAsInteger(run.decoderInputs->cacheLength());
    const double prefillTime = secondsSince(start);
    modifyTimings([&](TranscriptionTimings& t) { t.prefill = prefillTime; });
    Logging::debug("Prefill time: " + Logging::describe(prefillTime));
    // The level is tested first so that the prompt is not looked up token by token for a message
    // nobody sees.
    if (Logging::enabled(Logging::LogLevel::debug)) {
        Logging::debug("Prefill prompt: " +
                       transcribetask::describePrompt(run.decoderInputs->initialPrompt(), *run.tokenizer));
    }

    if (Logging::enabled(Logging::LogLevel::debug))
        Logging::debug("Decoding seek clips: " + describeClips(run.seekClips, sampleCount));
    // A file that ends early finishes its progress at its last window.
    std::int64_t total = 0;
    // The open clip's end has to be cut before it is summed. Clips 16000 to 32000 and 48000 to
    // 64000 give 32000 units.
    for (const auto& clip : run.seekClips) total += std::min(clip.end, sampleCount) - clip.start;
    progress_->setTotalUnitCount(total);
}

// Subtracts the first clip timestamp alone, not gaps between clips or audio after the last: 480000
// samples and a first timestamp of 5 give 25 s. Without timestamps it is the plain duration.
double TranscribeTask::inputAudioSeconds(std::int64_t sampleCount,
                                         const std::optional<DecodingOptions>& decodeOptions) {
    const double firstClipTime = decodeOptions && !decodeOptions->clipTimestamps.empty()
                                     ? decodeOptions->clipTimestamps.front()
                                     : 0.0;
    return static_cast<double>(sampleCount) / sampleRate - firstClipTime;
}

// Finds the clip's end while asking the source for no more than `reach` samples and one beyond the
// seek. The extra sample matters when the padding is at least a window long: end minus padding
// would otherwise equal the seek, and transcribeClip would stop with audio left.
std::int64_t TranscribeTask::clipEnd(Run& run, const SeekClip& clip, std::int64_t reach) {
    return std::min(clip.end, run.audio->countUpTo(SampleSource::advanced(SampleSource::advanced(run.seek, reach), 1)));
}

void TranscribeTask::transcribeClip(Run& run, const SeekClip& clip) {
    // Progress made by earlier clips; the windows of this clip add their own distance to it.
    const std::int64_t previousCompleted = progress_->completedUnitCount();
    // No window starts within this many samples of the clip's end: with windowClipTime 1 and an
    // end at 48000, a seek of 32000 or more finishes the clip. validatedSeekClips has made sure
    // that the conversion fits.
    const auto padding = static_cast<std::int64_t>(run.options.windowClipTime * static_cast<float>(sampleRate));
    const std::int64_t windowLength = featureExtractor_->windowSamples().value_or(Constants::defaultWindowSamples);
    // seekAndSegment moves this position; the loop reads it again before each window.
    run.seek = clip.start;
    // Every window moves the seek forward (at worst to the window's end), so the loop ends.
    while (run.seek < clipEnd(run, clip, std::max(windowLength, padding)) - padding) {
        transcribeWindow(run, clip, windowLength, previousCompleted);
        // The next window starts at the seek; the next clip may start before it, and is read again then.
        run.audio->release(run.seek);
    }
}

void TranscribeTask::transcribeWindow(Run& run, const SeekClip& clip, std::int64_t windowLength,
                                      std::int64_t previousCompleted) {
    // The last window may be short: from seek 480000 to a clip end of 500000 it holds 20000
    // samples, though windowLength stays full for the padding.
    const Window window{run.seek, std::min(windowLength, clipEnd(run, clip, windowLength) - run.seek), windowLength};
    Logging::debug("Decoding Seek: " + std::to_string(window.start) + " (" +
                   formatTwoDecimals(static_cast<float>(window.start) / sampleRate) + "s)");
    Logging::debug("Decoding Window Size: " + std::to_string(window.segmentSize) + " (" +
                   formatTwoDecimals(static_cast<float>(window.end()) / sampleRate -
                                     static_cast<float>(window.start) / sampleRate) +
                   "s)");

    const AudioEncoderOutputType encoderOutput = encodeWindow(run, window);
    Logging::info("Decoding " + formatTwoDecimals(static_cast<float>(window.start) / sampleRate) + "s - " +
                  formatTwoDecimals(static_cast<float>(window.end()) / sampleRate) + "s");
    // Decoding may run the model many times, so a stop requested during encoding is honoured
    // before it begins.
    checkCancellation(run.stop);

    const DecodingResult result = decodeWithFallback(run, encoderOutput, run.callback);
    // A silent window leaves the progress where it was until the next window with segments.
    if (seekAndSegment(run, window, result)) {
        // The seek can pass the clip's end or the declared length, so both bound it. With 16000
        // units done before, a clip from 48000 to 64000 and a seek of 60000, the progress becomes
        // 28000.
        const std::int64_t reached = std::min({run.seek, clip.end, run.audio->expectedCount()});
        progress_->setCompletedUnitCount(previousCompleted + reached - clip.start);
    }
}

// Three stages in a row: padding, features, encoding. Each adds its time and one run to the
// timings, and a stop is checked between them. A stage that yields nothing throws, so the caller
// always gets an encoder output.
AudioEncoderOutputType TranscribeTask::encodeWindow(Run& run, const Window& window) {
    auto start = Clock::now();
    const auto samples = run.audio->samples(window.start, std::max<std::int64_t>(window.segmentSize, 0));
    // Brings a short last window up to the full window length, so that the later stages receive
    // the same length each time.
    const auto padded = audioProcessor_->padOrTrim(samples, 0, window.windowLength);
    if (!padded) throw WhisperError::transcriptionFailed("Audio samples are nil");
    windowPreprocess(*padded, window.start, window.segmentSize);
    const double audioTime = secondsSince(start);
    modifyTimings([&](TranscriptionTimings& t) {
        t.audioProcessing += audioTime;
        t.totalAudioProcessingRuns += 1;
    });
    checkCancellation(run.stop);

    start = Clock::now();
    const auto features = featureExtractor_->logMelSpectrogram(*padded, run.stop);
    if (!features) throw WhisperError::transcriptionFailed("Mel output is nil");
    const double melTime = secondsSince(start);
    modifyTimings([&](TranscriptionTimings& t) {
        t.logmels += melTime;
        t.totalLogmelRuns += 1;
    });
    checkCancellation(run.stop);

    start = Clock::now();
    auto encoded = audioEncoder_->encodeFeatures(*features, run.stop);
    if (!encoded) throw WhisperError::transcriptionFailed("Encoder output is nil");
    const double encodeTime = secondsSince(start);
    modifyTimings([&](TranscriptionTimings& t) {
        t.encoding += encodeTime;
        t.totalEncodingRuns += 1;
    });
    // Moved out of the local holder, because returning the dereferenced value would copy it.
    return std::move(*encoded);
}

// Settles the next seek, collects the window's segments and resets the decoder inputs. Returns
// false for a window without segments, which still moves the seek.
bool TranscribeTask::seekAndSegment(Run& run, const Window& window, const DecodingResult& result) {
    const auto start = Clock::now();
    const auto& special = run.tokenizer->specialTokens();
    // The number of segments collected so far goes along, as this window's segments continue that
    // list.
    auto found = segmentSeeker_->findSeekPointAndSegments(result, run.options,
                                                          static_cast<std::int64_t>(run.segments.size()), window.start,
                                                          window.segmentSize, sampleRate, special.timeTokenBegin,
                                                          special.specialTokenBegin, *run.tokenizer);
    // The seeker cannot move the run backwards. Word timings may raise the seek further, so this
    // value must be set before them.
    run.seek = std::max(window.start, found.seek);
    auto segments = std::move(found.segments);
    if (run.options.wordTimestamps && result.cache && result.cache->alignmentWeights) {
        segments = addWordTimings(run, window, result, segments);
    }
    // A seeker that does not move on would hold the loop on this window forever.
    if (run.seek <= window.start) run.seek = window.end();
    // Applied last, so it also limits a forced move: if a 480000-sample window at 0 did not
    // advance, the seek becomes 480000, and a limit of 160000 brings it to 160000.
    if (run.options.maxWindowSeek) run.seek = std::min(run.seek, window.start + *run.options.maxWindowSeek);

    const bool hasSegments = segments.has_value();
    if (hasSegments) {
        std::vector<TranscriptionSegment> windowSegments = windowPostProcess(window.start, window.segmentSize,
                                                                             std::move(*segments));
        if (run.options.verbose && Logging::enabled(Logging::LogLevel::debug)) {
            Logging::debug("Segments for window:");
            for (const auto& line : TranscriptionUtilities::formatSegments(windowSegments, true)) Logging::debug(line);
        }
        // Called before the segments are moved into the run, while the list is still whole.
        if (const auto discovered = segmentDiscoveryCallback()) discovered(windowSegments);
        for (auto& segment : windowSegments) {
            // The tokens must be copied before the next line moves the segment that owns them.
            run.tokens.insert(run.tokens.end(), segment.tokens.begin(), segment.tokens.end());
            run.segments.push_back(std::move(segment));
        }
        // Measured from the top of the method, so it includes word timings and the discovery
        // callback. Windows without segments add neither time nor count.
        const double windowingTime = secondsSince(start);
        modifyTimings([&](TranscriptionTimings& t) {
            t.decodingWindowing += windowingTime;
            t.totalDecodingWindows += 1;
        });
    }
    // Silent windows too: the next window's decoding starts from the inputs' cache length.
    resetDecoderInputs(run);
    return hasSegments;
}

// Replaces the window's segments by ones with word times and may push the seek forward. Without
// segments the seeker is given an empty list; if it returns nothing, the window counts as one
// without segments.
std::optional<std::vector<TranscriptionSegment>> TranscribeTask::addWordTimings(
    Run& run, const Window& window, const DecodingResult& result,
    const std::optional<std::vector<TranscriptionSegment>>& segments) {
    const auto start = Clock::now();
    const auto& prompt = run.decoderInputs->initialPrompt();
    // Earlier text may stand before the start of transcript in the prompt, so its position tells
    // at which alignment row the transcript begins. In [startOfPrevious, a, b, startOfTranscript]
    // that is row 3; without the token it is row 0.
    const auto sot = std::find(prompt.begin(), prompt.end(), run.tokenizer->specialTokens().startOfTranscriptToken);
    const auto transcriptStartRow = sot == prompt.end() ? 0 : static_cast<std::int64_t>(sot - prompt.begin());
    const auto lastSpeechTimestamp = static_cast<float>(static_cast<double>(window.start) / sampleRate);
    auto timed = segmentSeeker_->addWordTimestamps(segments.value_or(std::vector<TranscriptionSegment>{}),
                                                   *result.cache->alignmentWeights, *run.tokenizer, window.start,
                                                   window.segmentSize, Constants::defaultPrependPunctuations,
                                                   Constants::defaultAppendPunctuations, lastSpeechTimestamp,
                                                   run.options, timings(), transcriptStartRow);
    const double wordTime = secondsSince(start);
    modifyTimings([&](TranscriptionTimings& t) {
        t.decodingWordTimestamps += wordTime;
        t.totalTimestampAlignmentRuns += 1;
    });
    if (!timed) return std::nullopt;

    // Drops segments of zero or negative length. The negated comparison also catches NaN times,
    // which a plain >= would keep.
    std::erase_if(*timed, [](const TranscriptionSegment& segment) { return !(segment.start < segment.end); });
    if (!timed->empty()) {
        // Continues after the last timed segment if that lies further on: an end of 29.5 s is
        // sample 472000 and replaces a seek of 464000, but not one of 480000.
        run.seek = std::max(run.seek, static_cast<std::int64_t>(timed->back().end * static_cast<float>(sampleRate)));
    }
    if (run.options.verbose && Logging::enabled(Logging::LogLevel::debug)) {
        Logging::debug("Word timestamps:");
        for (const auto& segment : *timed) {
            for (const auto& word : segment.words.value_or(std::vector<WordTiming>{})) {
                Logging::debug("[" + formatThreeSignificant(word.start) + " -> " + formatThreeSignificant(word.end) +
                               "] prob: " + Logging::describe(word.probability) + ", word: " + word.word);
            }
        }
    }
    // A list emptied by the filter above is still a value, so the caller treats the window as one
    // with segments.
    return timed;
}

// Returns to the cache length found after the prefill, so the prefill runs once per run and not
// once per window.
void TranscribeTask::resetDecoderInputs(Run& run) {
    run.decoderInputs->reset(run.prefilledCacheSize, run.maxTokenContext);
}

// Wraps the caller's callback to add the window number. An empty callback stays empty. The weak
// pointer keeps the closure from holding the task alive; once the task is gone, or if no
// shared_ptr ever owned it, the callback is not called and the closure gives no answer.
TranscriptionCallback TranscribeTask::progressClosure(const TranscriptionCallback& callback) {
    if (!callback) return {};
    return [weakTask = weak_from_this(), callback](const TranscriptionProgress& report) -> std::optional<bool> {
        const auto task = weakTask.lock();
        if (!task) return std::nullopt;
        const TranscriptionTimings timings = task->timings();
        TranscriptionProgress copy = report;
        // Taken from the timings at the moment of the report, replacing what the report carried: 5
        // windows and 2 fallbacks give 3.
        copy.windowId = static_cast<std::int64_t>(timings.totalDecodingWindows - timings.totalDecodingFallbacks);
        return callback(copy);
    };
}

// Builds the text from the tokens of all windows together, not from the segments' texts. Without a
// tokenizer the text is empty, but the segments and timings are still returned. An undetected
// language becomes the default code.
std::shared_ptr<TranscriptionResult> TranscribeTask::finalizeTranscriptionResult(
    const std::vector<std::int64_t>& tokens, std::vector<TranscriptionSegment> segments,
    const std::optional<std::string>& language, TranscriptionTimings timings) const {
    const auto wordTokenizer = tokenizer();
    std::string text;
    if (wordTokenizer) {
        std::vector<std::int64_t> textTokens;
        const std::int64_t specialTokenBegin = wordTokenizer->specialTokens().specialTokenBegin;
        // Ids from specialTokenBegin up are left out of the text: if it were 100, [7, 100, 8, 130]
        // would be decoded as [7, 8]. The segments keep their full token lists.
        std::copy_if(tokens.begin(), tokens.end(), std::back_inserter(textTokens),
                     [specialTokenBegin](std::int64_t token) { return token < specialTokenBegin; });
        text = trimmingSpacesAndTabs(wordTokenizer->decode(textTokens));
    }
    return std::make_shared<TranscriptionResult>(std::move(text), std::move(segments),
                                                 language.value_or(std::string(Constants::defaultLanguageCode)),
                                                 timings, std::nullopt);
}

}  // namespace sonara
