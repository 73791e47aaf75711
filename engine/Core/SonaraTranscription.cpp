// The engine's transcription operations: files, file lists, arrays, batches and chunked audio. Every
// path ends in the four-argument transcribe of one array, and the operations reach one another only
// through the virtual members, so a subclass that replaces one changes every path through it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "engine/Core/Audio/AudioChunker.h"
#include "engine/Core/Audio/EnergyVAD.h"
#include "engine/Core/Audio/SampleSource.h"
#include "engine/Core/CancellationError.h"
#include "engine/Core/Sonara.h"
#include "engine/Core/TranscribeTask.h"
#include "engine/Utilities/Logging.h"
#include "engine/Utilities/WhisperError.h"
#include "platform/ml/ThreadPool.h"
#include "platform/sys/Elapsed.h"
#include "support/ConcurrentForEach.h"

namespace sonara {
namespace {

using Clock = std::chrono::steady_clock;
using platform::sys::Progress;

// The detector a chunked transcription uses when the engine has none: 0.1 s frames at 16 kHz, no
// overlap, threshold 0.02.
constexpr std::int64_t defaultVADFrameLength = 1600;
constexpr float defaultVADEnergyThreshold = 0.02f;
// A clip is cut further only while more than this many samples of it remain.
constexpr std::int64_t chunkWindowPadding = 16000;

// Guards the read-modify-write steps on an engine's progress root and timings. Runs of one batch
// finish at the same time; the sections are a few loads and stores, so one lock for all engines is
// no bottleneck.
std::mutex& bookkeepingMutex() {
    static std::mutex mutex;
    return mutex;
}

using platform::sys::secondsSince;

bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

void raiseTotalUnitCount(Progress& progress, std::int64_t atLeast) {
    std::lock_guard lock(bookkeepingMutex());
    progress.setTotalUnitCount(std::max(progress.totalUnitCount(), atLeast));
}

void report(const TranscriptionStateCallback& callback, TranscriptionState state) {
    if (callback) callback(state);
}

// The largest worker count of the request; absent options count as 0. A negative count has no
// meaningful batch size, so it counts as 0 too: every input still gets its outcome.
std::size_t workerCount(const std::vector<std::optional<DecodingOptions>>& options) {
    std::int64_t count = 0;
    for (const auto& entry : options) {
        if (entry) count = std::max(count, entry->concurrentWorkerCount);
    }
    return static_cast<std::size_t>(count);
}

// Runs body(i) for every i below count, at most `workers` (and maxConcurrentWorkers()) at once, on threads
// of their own apart from the pool the networks compute on. The workers in flight share the engine's
// threads, one each at the least: a batch of a few arrays side by side asks no more threads of the machine
// than one array alone (each asking for all of them made a batch slower than one array after another).
template <typename Body>
void runConcurrently(const Sonara& engine, std::size_t count, std::size_t workers, Body&& body) {
    if (count == 0) return;
    const std::size_t inFlight = std::min({count, std::max<std::size_t>(workers, 1), Sonara::maxConcurrentWorkers()});
    const auto threads = engine.modelCompute().threads;
    const std::size_t budget = threads ? static_cast<std::size_t>(std::max(1, *threads))
                                       : platform::ml::ThreadPool::shared().defaultThreads();
    const std::size_t share = std::max<std::size_t>(budget / inFlight, 1);
    ferrox::concurrentForEach(count, inFlight, [&](std::size_t index) {
        const platform::ml::ThreadPool::Limit limit(share);
        body(index);
    });
}

// Adds the seconds a file spent being read to `total` when the transcription over it ends, however it ends.
class ReadingTime {
public:
    ReadingTime(const FileSampleSource& audio, std::atomic<double>& total) : audio_(audio), total_(total) {}
    ~ReadingTime() { total_.fetch_add(audio_.readingSeconds()); }
    ReadingTime(const ReadingTime&) = delete;
    ReadingTime& operator=(const ReadingTime&) = delete;

private:
    const FileSampleSource& audio_;
    std::atomic<double>& total_;
};

// Reports of array `position` carry its place in the input list as window id.
TranscriptionCallback positionedCallback(const TranscriptionCallback& callback, std::int64_t position) {
    return [callback, position](const TranscriptionProgress& progress) -> std::optional<bool> {
        auto copy = progress;
        copy.windowId = position;
        if (!callback) return std::nullopt;
        return callback(copy);
    };
}

// Segments of a chunk move by the chunk's first sample before the engine's callback hears them.
SegmentDiscoveryCallback offsetSegmentCallback(const Sonara& engine, std::int64_t seekOffset) {
    return [&engine, seekOffset](const std::vector<TranscriptionSegment>& segments) {
        const auto callback = engine.segmentDiscoveryCallback();
        if (!callback) return;
        auto shifted = segments;
        for (auto& segment : shifted) segment.seek += seekOffset;
        callback(shifted);
    };
}

// Long audio under voice-activity chunking: cut at silences, transcribed in batches of the worker count (of
// at most maxConcurrentWorkers() for a count of 0, which puts no limit of its own), the chunks' results moved
// back onto the whole audio's time line. The chunks of a batch are copied out of the audio as they are found and
// transcribed before the next ones are looked for, so a file read as it goes is held a batch at a time.
TranscriptionResults transcribeChunked(Sonara& engine, SampleSource& audio, const DecodingOptions& decodeOptions,
                                       std::int64_t windowLength, const TranscriptionCallback& callback,
                                       std::stop_token stop) {
    std::shared_ptr<const VoiceActivityDetector> detector = engine.voiceActivityDetector();
    if (!detector) {
        detector = std::make_shared<EnergyVAD>(Sonara::sampleRate, defaultVADFrameLength, 0, defaultVADEnergyThreshold);
    }
    VADAudioChunker chunker(chunkWindowPadding, std::move(detector));

    // The chunker has already cut the clips out.
    auto chunkOptions = decodeOptions;
    chunkOptions.clipTimestamps.clear();
    const std::size_t batchSize = decodeOptions.concurrentWorkerCount > 0
                                      ? static_cast<std::size_t>(decodeOptions.concurrentWorkerCount)
                                      : Sonara::maxConcurrentWorkers();
    std::vector<AudioChunk> chunks;
    std::vector<Sonara::Outcome> outcomes;
    std::vector<std::vector<float>> chunkArrays;
    std::vector<std::int64_t> seekOffsets;
    const auto transcribeBatch = [&] {
        if (chunkArrays.empty()) return;
        const std::size_t first = chunks.size() - chunkArrays.size();
        // Progress reports carry the chunk's place in the whole list, as one batch of every chunk would.
        TranscriptionCallback positioned;
        if (callback) {
            positioned = [&callback, first](TranscriptionProgress progress) {
                progress.windowId += static_cast<std::int64_t>(first);
                return callback(progress);
            };
        }
        const std::vector<std::optional<DecodingOptions>> optionsArray(chunkArrays.size(), chunkOptions);
        auto batch = engine.transcribeWithOptions(chunkArrays, optionsArray, seekOffsets, positioned, stop);
        for (auto& outcome : batch) outcomes.push_back(std::move(outcome));
        chunkArrays.clear();
        seekOffsets.clear();
    };
    chunker.forEachChunkRange(audio, windowLength, decodeOptions, [&](const VADAudioChunker::Range& range) {
        const auto samples = audio.samples(range.start, range.end - range.start);
        chunkArrays.emplace_back(samples.begin(), samples.end());
        seekOffsets.push_back(range.start);
        chunks.push_back({range.start, {}});
        audio.release(range.end);
        raiseTotalUnitCount(*engine.progress(), static_cast<std::int64_t>(chunks.size()));
        if (chunkArrays.size() == batchSize) transcribeBatch();
    });
    transcribeBatch();
    Logging::debug("Found " + std::to_string(chunks.size()) + " VAD chunks");

    // A failed chunk is left out, but a cancelled request stays cancelled, and a request whose every
    // chunk failed reports why instead of an empty success.
    std::exception_ptr firstError;
    bool anySucceeded = false;
    for (const auto& outcome : outcomes) {
        if (outcome.isSuccess()) {
            anySucceeded = true;
        } else {
            if (isCancellation(outcome.error())) std::rethrow_exception(outcome.error());
            if (!firstError) firstError = outcome.error();
        }
    }
    if (!anySucceeded && firstError) std::rethrow_exception(firstError);
    return chunker.updateSeekOffsetsForResults(outcomes, chunks);
}

}  // namespace

std::size_t Sonara::maxConcurrentWorkers() {
    return static_cast<std::size_t>(std::max(1, ferrox::ConcurrencyUtilities::activeProcessorCount()));
}

void Sonara::setAudioLoadingTime(double seconds) {
    std::lock_guard lock(bookkeepingMutex());
    auto timings = currentTimings();
    timings.audioLoading = seconds;
    setCurrentTimings(timings);
}

// ---- Lists of files and arrays ----

std::vector<std::optional<TranscriptionResults>> Sonara::transcribe(const std::vector<std::string>& audioPaths,
                                                                    const std::optional<DecodingOptions>& decodeOptions,
                                                                    const TranscriptionCallback& callback,
                                                                    std::stop_token stop) {
    return toOptionalArrays(transcribeWithResults(audioPaths, decodeOptions, callback, std::move(stop)));
}

std::vector<Sonara::Outcome> Sonara::transcribeWithResults(const std::vector<std::string>& audioPaths,
                                                           const std::optional<DecodingOptions>& decodeOptions,
                                                           const TranscriptionCallback& callback,
                                                           std::stop_token stop) {
    // The files are read as transcribeEach reads them, a few windows of each file in flight at a time; only
    // the results wait for the end.
    std::vector<std::optional<Outcome>> outcomes(audioPaths.size());
    transcribeEach(
        audioPaths, decodeOptions,
        [&outcomes](std::size_t position, Outcome outcome) { outcomes[position] = std::move(outcome); }, callback,
        std::move(stop));
    std::vector<Outcome> ordered;
    ordered.reserve(outcomes.size());
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        // Only an overriding transcribeEach can leave a file without an outcome.
        ordered.push_back(outcomes[i] ? std::move(*outcomes[i])
                                      : Outcome::failure(std::make_exception_ptr(WhisperError::transcriptionFailed(
                                            "No transcription outcome for " + audioPaths[i]))));
    }
    return ordered;
}

void Sonara::transcribeEach(const std::vector<std::string>& audioPaths,
                            const std::optional<DecodingOptions>& decodeOptions, const FileOutcomeCallback& onFile,
                            const TranscriptionCallback& callback, std::stop_token stop) {
    const auto stateCallback = transcriptionStateCallback();
    report(stateCallback, TranscriptionState::convertingAudio);
    std::once_flag transcribing;
    const auto reportTranscribing = [&] {
        std::call_once(transcribing, [&] { report(stateCallback, TranscriptionState::transcribing); });
    };

    const std::size_t count = audioPaths.size();
    const std::int64_t workers = decodeOptions ? decodeOptions->concurrentWorkerCount : 0;
    const std::size_t inFlight = workers > 0 ? static_cast<std::size_t>(workers) : count;
    std::mutex delivering;  // one onFile call at a time
    std::atomic<double> loadingTime{0};

    // The file is read as its windows need it and closed inside this call, before the outcome is handed on.
    const auto transcribeFile = [&](std::size_t position) {
        try {
            checkCancellation(stop);
            const auto loadStart = Clock::now();
            std::unique_ptr<FileSampleSource> audio;
            try {
                audio = std::make_unique<FileSampleSource>(audioPaths[position], audioInputConfig().channelMode);
            } catch (...) {
                loadingTime.fetch_add(secondsSince(loadStart));
                throw;
            }
            reportTranscribing();
            const ReadingTime reading(*audio, loadingTime);
            return Outcome::success(transcribeFrom(*audio, decodeOptions,
                                                   positionedCallback(callback, static_cast<std::int64_t>(position)),
                                                   segmentDiscoveryCallback(), stop));
        } catch (...) {
            return Outcome::failure(std::current_exception());
        }
    };

    // Each worker takes the next file as soon as it is free, so a long file holds up no other; a failing
    // onFile stops the taking up of files.
    std::exception_ptr deliveryError;
    try {
        runConcurrently(*this, count, inFlight, [&](std::size_t position) {
            auto outcome = transcribeFile(position);
            std::lock_guard lock(delivering);
            onFile(position, std::move(outcome));
        });
    } catch (...) {
        deliveryError = std::current_exception();
    }
    setAudioLoadingTime(loadingTime.load());
    Logging::debug("Total Audio Loading and Converting Time: " + Logging::describe(loadingTime.load()));
    reportTranscribing();
    report(stateCallback, TranscriptionState::finished);
    if (deliveryError) std::rethrow_exception(deliveryError);
}

std::vector<std::optional<TranscriptionResults>> Sonara::transcribe(const std::vector<std::vector<float>>& audioArrays,
                                                                    const std::optional<DecodingOptions>& decodeOptions,
                                                                    const TranscriptionCallback& callback,
                                                                    std::stop_token stop) {
    return toOptionalArrays(transcribeWithResults(audioArrays, decodeOptions, callback, std::move(stop)));
}

std::vector<Sonara::Outcome> Sonara::transcribeWithResults(const std::vector<std::vector<float>>& audioArrays,
                                                           const std::optional<DecodingOptions>& decodeOptions,
                                                           const TranscriptionCallback& callback,
                                                           std::stop_token stop) {
    const std::vector<std::optional<DecodingOptions>> optionsArray(audioArrays.size(), decodeOptions);
    return transcribeWithOptions(audioArrays, optionsArray, std::nullopt, callback, std::move(stop));
}

// ---- Batches ----

std::vector<Sonara::Outcome> Sonara::transcribeWithOptions(
    const std::vector<std::vector<float>>& audioArrays,
    const std::vector<std::optional<DecodingOptions>>& decodeOptionsArray,
    const std::optional<std::vector<std::int64_t>>& seekOffsets, const TranscriptionCallback& callback,
    std::stop_token stop) {
    if (decodeOptionsArray.size() != audioArrays.size()) {
        return {Outcome::failure(std::make_exception_ptr(
            WhisperError::transcriptionFailed("The number of audio arrays and decoding options must be balanced.")))};
    }
    if (seekOffsets && seekOffsets->size() != audioArrays.size()) {
        return {Outcome::failure(std::make_exception_ptr(WhisperError::transcriptionFailed(
            "The number of audio arrays and seek offset indexes must be balanced.")))};
    }

    const std::size_t count = audioArrays.size();
    const std::size_t workers = workerCount(decodeOptionsArray);
    const std::size_t batchSize = workers == 0 ? count : workers;

    std::vector<std::optional<Outcome>> outcomes(count);
    // The next batch starts only when every array of this one has finished.
    for (std::size_t first = 0; first < count; first += batchSize) {
        const std::size_t size = std::min(batchSize, count - first);
        runConcurrently(*this, size, size, [&](std::size_t index) {
            const std::size_t position = first + index;
            const auto segmentCallback = seekOffsets ? offsetSegmentCallback(*this, (*seekOffsets)[position])
                                                     : segmentDiscoveryCallback();
            try {
                auto results = transcribe(audioArrays[position], decodeOptionsArray[position],
                                          positionedCallback(callback, static_cast<std::int64_t>(position)),
                                          segmentCallback, stop);
                outcomes[position] = Outcome::success(std::move(results));
            } catch (...) {
                outcomes[position] = Outcome::failure(std::current_exception());
            }
        });
    }

    std::vector<Outcome> ordered;
    ordered.reserve(count);
    for (auto& outcome : outcomes) ordered.push_back(std::move(*outcome));
    return ordered;
}

// ---- One file ----

std::optional<std::shared_ptr<TranscriptionResult>> Sonara::transcribe(
    const std::string& audioPath, const std::optional<DecodingOptions>& decodeOptions,
    const TranscriptionCallback& callback, std::stop_token stop) {
    auto results = transcribeAll(audioPath, decodeOptions, callback, std::move(stop));
    if (results.empty()) return std::nullopt;
    return results.front();
}

TranscriptionResults Sonara::transcribeAll(const std::string& audioPath,
                                           const std::optional<DecodingOptions>& decodeOptions,
                                           const TranscriptionCallback& callback, std::stop_token stop) {
    const auto stateCallback = transcriptionStateCallback();
    report(stateCallback, TranscriptionState::convertingAudio);

    const auto loadStart = Clock::now();
    std::unique_ptr<FileSampleSource> audio;
    std::exception_ptr loadError;
    try {
        audio = std::make_unique<FileSampleSource>(audioPath, audioInputConfig().channelMode);
    } catch (...) {
        loadError = std::current_exception();
    }
    const double loadingTime = secondsSince(loadStart);
    setAudioLoadingTime(loadingTime);
    Logging::debug("Audio loading and convert time: " + Logging::describe(loadingTime));
    Logging::logCurrentMemoryUsage("Audio Loading and Convert");
    if (loadError) std::rethrow_exception(loadError);

    report(stateCallback, TranscriptionState::transcribing);
    // The file is read as the windows go: the engine's loading time ends up as all the time spent reading it.
    std::atomic<double> readingTime{0};
    try {
        TranscriptionResults results;
        {
            const ReadingTime reading(*audio, readingTime);
            results = transcribeFrom(*audio, decodeOptions, callback, SegmentDiscoveryCallback{}, std::move(stop));
        }
        setAudioLoadingTime(readingTime.load());
        report(stateCallback, TranscriptionState::finished);
        return results;
    } catch (...) {
        setAudioLoadingTime(readingTime.load());
        report(stateCallback, TranscriptionState::finished);
        throw;
    }
}

// ---- One array ----

std::optional<std::shared_ptr<TranscriptionResult>> Sonara::transcribe(
    const std::vector<float>& audioArray, const std::optional<DecodingOptions>& decodeOptions,
    const TranscriptionCallback& callback, std::stop_token stop) {
    auto results = transcribe(audioArray, decodeOptions, callback, SegmentDiscoveryCallback{}, std::move(stop));
    if (results.empty()) return std::nullopt;
    return results.front();
}

TranscriptionResults Sonara::transcribe(const std::vector<float>& audioArray,
                                        const std::optional<DecodingOptions>& decodeOptions,
                                        const TranscriptionCallback& callback,
                                        const SegmentDiscoveryCallback& segmentCallback, std::stop_token stop) {
    // A NaN would spread through every later stage: files are repaired as they are read, arrays here.
    const auto repaired = AudioProcessor::repairedSamples(audioArray, "audio array");
    const auto& samples = repaired ? *repaired : audioArray;
    ArraySampleSource audio(samples);
    return transcribeEither(audio, decodeOptions, callback, segmentCallback, std::move(stop),
                            [&](const SegmentDiscoveryCallback& segments, std::stop_token taskStop) {
                                return runTranscribeTask(samples, decodeOptions, callback, segments,
                                                         std::move(taskStop));
                            });
}

TranscriptionResults Sonara::transcribeFrom(SampleSource& audio, const std::optional<DecodingOptions>& decodeOptions,
                                            const TranscriptionCallback& callback,
                                            const SegmentDiscoveryCallback& segmentCallback, std::stop_token stop) {
    return transcribeEither(audio, decodeOptions, callback, segmentCallback, std::move(stop),
                            [&](const SegmentDiscoveryCallback& segments, std::stop_token taskStop) {
                                return runTranscribeTaskOn(audio, decodeOptions, callback, segments,
                                                           std::move(taskStop));
                            });
}

TranscriptionResults Sonara::transcribeEither(
    SampleSource& audio, const std::optional<DecodingOptions>& decodeOptions, const TranscriptionCallback& callback,
    const SegmentDiscoveryCallback& segmentCallback, std::stop_token stop,
    const std::function<TranscriptionResults(const SegmentDiscoveryCallback&, std::stop_token)>& runTask) {
    const std::int64_t windowLength = featureExtractor()->windowSamples().value_or(Constants::defaultWindowSamples);
    const bool chunked = decodeOptions && decodeOptions->chunkingStrategy == ChunkingStrategy::vad &&
                         audio.countUpTo(SampleSource::advanced(windowLength, 1)) > windowLength;
    TranscriptionResults results;
    if (chunked) {
        results = transcribeChunked(*this, audio, *decodeOptions, windowLength, callback, std::move(stop));
    } else {
        results = runTask(segmentCallback ? segmentCallback : segmentDiscoveryCallback(), std::move(stop));
    }

    if (decodeOptions && decodeOptions->verbose) {
        Logging::info("Total Transcription Results: " + std::to_string(results.size()));
        for (std::size_t i = 0; i < results.size(); ++i) {
            Logging::debug("[Result " + std::to_string(i) + "]");
            results[i]->logSegments();
        }
    }
    return results;
}

// ---- One task run ----

void Sonara::loadModelsIfNeeded() {
    if (modelState() == ferrox::ModelState::loaded) return;
    // One lock for every engine: loads on demand are rare, and a second engine waiting for the first
    // one's load is harmless.
    static std::mutex loading;
    std::lock_guard lock(loading);
    if (modelState() != ferrox::ModelState::loaded) loadModels(false);
}

std::shared_ptr<TranscribeTask> Sonara::setupTranscribeTask(
    const TranscriptionTimings& currentTimings, std::shared_ptr<platform::sys::Progress> progress,
    std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<AudioEncoding> audioEncoder,
    std::shared_ptr<FeatureExtracting> featureExtractor, std::shared_ptr<SegmentSeeking> segmentSeeker,
    std::shared_ptr<TextDecoding> textDecoder, std::shared_ptr<const WhisperTokenizer> tokenizer) {
    return std::make_shared<TranscribeTask>(currentTimings, std::move(progress), std::move(audioProcessor),
                                            std::move(audioEncoder), std::move(featureExtractor),
                                            std::move(segmentSeeker), std::move(textDecoder), std::move(tokenizer));
}

TranscriptionResults Sonara::runTranscribeTask(const std::vector<float>& audioArray,
                                               const std::optional<DecodingOptions>& decodeOptions,
                                               const TranscriptionCallback& callback,
                                               const SegmentDiscoveryCallback& segmentCallback, std::stop_token stop) {
    return runTask(
        segmentCallback, stop,
        [&](TranscribeTask& task) { return task.run(audioArray, decodeOptions, callback, stop); }, decodeOptions);
}

TranscriptionResults Sonara::runTranscribeTaskOn(SampleSource& audio,
                                                 const std::optional<DecodingOptions>& decodeOptions,
                                                 const TranscriptionCallback& callback,
                                                 const SegmentDiscoveryCallback& segmentCallback,
                                                 std::stop_token stop) {
    return runTask(
        segmentCallback, stop, [&](TranscribeTask& task) { return task.runOn(audio, decodeOptions, callback, stop); },
        decodeOptions);
}

TranscriptionResults Sonara::runTask(const SegmentDiscoveryCallback& segmentCallback, const std::stop_token& stop,
                                     const std::function<std::shared_ptr<TranscriptionResult>(TranscribeTask&)>& run,
                                     const std::optional<DecodingOptions>& decodeOptions) {
    loadModelsIfNeeded();
    const auto engineTokenizer = tokenizer();
    if (!engineTokenizer) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");

    try {
        checkCancellation(stop);

        const auto child = Progress::make();
        const auto root = progress();
        raiseTotalUnitCount(*root, 1);
        root->addChild(child, 1);
        const auto task = setupTranscribeTask(currentTimings(), child, audioProcessor(), audioEncoder(),
                                              featureExtractor(), segmentSeeker(), textDecoder(), engineTokenizer);
        task->setSegmentDiscoveryCallback(segmentCallback);
        const auto result = run(*task);

        if (decodeOptions && decodeOptions->verbose) result->logTimings();
        {
            // A finished root is replaced so the next request starts from an empty one.
            std::lock_guard lock(bookkeepingMutex());
            if (progress()->isFinished()) setProgress(Progress::make());
        }
        return {result};
    } catch (const CancellationError&) {
        {
            std::lock_guard lock(bookkeepingMutex());
            setProgress(Progress::make());
        }
        throw;
    }
}

}  // namespace sonara
