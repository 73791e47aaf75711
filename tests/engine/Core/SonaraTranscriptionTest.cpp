/*
 * Drives an engine with scripted stages through its transcription calls, from single arrays and
 * chunked recordings to batches, file lists and the bare task, and checks what comes out. Test
 * arrays carry a marker in their first sample, which the scripted run gives back as text, so a
 * result, a progress report or a logged run can be traced to its input whichever thread handled
 * it. A test sets its callbacks and the onRun hook first, makes the call, and then compares the
 * outcomes with engine->log, which keeps the runs with their audio and options. Segments may
 * arrive from several workers at once, so they are collected under a lock and compared in sorted
 * order or by text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/Core/Audio/AudioChunker.h"
#include "engine/Core/Audio/EnergyVAD.h"
#include "tests/engine/Core/ScriptedSonara.h"
#include "tests/engine/Support/LogCapture.h"
#include "tests/fixtures/AudioFixtures.h"
#include "tests/fixtures/TestFolder.h"

namespace sonara {
namespace {

using testing::ScriptedFeatureExtractor;
using testing::ScriptedSonara;
using testing::TaskLog;

// Loud everywhere (so an energy detector finds no silence), marked by its first sample.
std::vector<float> markedArray(int marker, std::size_t samples) {
    // A constant 0.5 leaves the energy detector nothing to cut at, so tests that need several
    // chunks zero out stretches themselves. Only the first sample differs, which means a chunk cut
    // from later in the array no longer carries the marker.
    std::vector<float> audio(samples, 0.5f);
    // An array of no samples stays empty and unmarked, since front() on an empty vector is
    // undefined.
    if (!audio.empty()) audio.front() = TaskLog::markerSample(marker);
    return audio;
}

// Without windowSamples the scripted configuration keeps its own feature extractor, and the tests
// then reckon with a window of 480000 samples. A small window such as 32000 lets a test reach the
// chunked path with short arrays.
std::shared_ptr<ScriptedSonara> makeEngine(std::optional<std::int64_t> windowSamples = std::nullopt) {
    auto config = testing::scriptedConfig();
    if (windowSamples) config.featureExtractor = std::make_shared<ScriptedFeatureExtractor>(*windowSamples);
    return Sonara::create<ScriptedSonara>(config);
}

// Collects what a segment callback hears, from any thread.
struct SegmentSink {
    // Guards segments, as runs on different workers may report at the same moment. Tests that read
    // segments directly do so after the transcribing call has returned.
    std::mutex mutex;
    std::vector<TranscriptionSegment> segments;

    // The returned function holds a pointer to this sink, not a copy, so the sink must stay in
    // place for as long as a transcription may call it.
    SegmentDiscoveryCallback callback() {
        return [this](const std::vector<TranscriptionSegment>& heard) {
            std::lock_guard lock(mutex);
            segments.insert(segments.end(), heard.begin(), heard.end());
        };
    }
    // Runs that go side by side report in no fixed order, so the seeks are sorted before they are
    // compared with an expected list that is sorted too.
    std::vector<std::int64_t> sortedSeeks() {
        std::lock_guard lock(mutex);
        std::vector<std::int64_t> seeks;
        for (const auto& segment : segments) seeks.push_back(segment.seek);
        std::ranges::sort(seeks);
        return seeks;
    }
    // The seek of each heard segment by its text (the array's marker).
    std::map<std::string, std::int64_t> seekByText() {
        // A text heard twice keeps only the seek of its last segment, so this suits tests whose
        // arrays have different markers and give one segment each.
        std::lock_guard lock(mutex);
        std::map<std::string, std::int64_t> seeks;
        for (const auto& segment : segments) seeks[segment.text] = segment.seek;
        return seeks;
    }
};

// Turns the outcome of a call into a string, so that one table column can hold both success and
// failure. A call that returns normally gives "no error"; something thrown that is not a
// std::exception passes through and fails the test.
std::string errorMessage(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

// Two conditions together lead to chunking: the vad strategy and more samples than one window
// holds. The pairs 480000/480001 and 32000/32001 pin the comparison as strictly greater, and the
// last three cases are three windows long yet run directly because no strategy asks for cutting.
TEST(SonaraTranscriptionTest, OneWindowIsTranscribedDirectlyAndOneSampleMoreInChunks) {
    const DecodingOptions vad{.chunkingStrategy = ChunkingStrategy::vad};
    struct Case {
        const char* name;
        // Without a value the engine is built with the scripted default extractor; with one, the
        // extractor reports that window and the limit moves with it.
        std::optional<std::int64_t> reportedWindow;
        std::size_t samples;
        std::optional<DecodingOptions> options;
        bool chunked;
    };
    const Case cases[] = {
        {"standard window, exactly one", std::nullopt, 480000, vad, false},
        {"standard window, one sample more", std::nullopt, 480001, vad, true},
        {"reported window, exactly one", 32000, 32000, vad, false},
        {"reported window, one sample more", 32000, 32001, vad, true},
        {"no options", 32000, 96000, std::nullopt, false},
        {"no strategy", 32000, 96000, DecodingOptions{}, false},
        {"strategy none", 32000, 96000, DecodingOptions{.chunkingStrategy = ChunkingStrategy::none}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto engine = makeEngine(c.reportedWindow);
        const auto window = static_cast<std::size_t>(c.reportedWindow.value_or(480000));
        const auto results = engine->transcribe(markedArray(3, c.samples), c.options, {}, SegmentDiscoveryCallback{});
        // In the chunked cases a single run also shows that the one sample beyond the window, for
        // example sample 480000 of 480001, does not become a run of its own.
        const auto runs = engine->log->runs();
        ASSERT_EQ(results.size(), 1u);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(results[0]->text(), "3");
        if (c.chunked) {
            // Every frame is loud: the one chunk is the whole first window, placed at 0.
            EXPECT_EQ(runs[0].audio.size(), window);
            EXPECT_EQ(results[0]->seekTime(), std::optional<float>(0.0f));
        } else {
            EXPECT_EQ(runs[0].audio.size(), c.samples);
            // A direct run has no place on a longer time line, so its seek time stays unset. This
            // tells it apart from a chunk placed at 0, whose seek time is set and equals 0.
            EXPECT_EQ(results[0]->seekTime(), std::nullopt);
            // The direct path does not make up options: a request without them reaches the task
            // without them.
            EXPECT_EQ(runs[0].options.has_value(), c.options.has_value());
        }
    }
}

// The expected chunks come from the chunker itself, called with the same audio, window and
// options. The test thus holds the engine to the chunker's cuts and checks how results are moved
// back, without fixing where the cuts lie.
TEST(SonaraTranscriptionTest, ChunkedAudioIsCutAtSilencesAndPutBackOnTheWholeTimeLine) {
    constexpr std::int64_t window = 32000;
    auto audio = markedArray(7, 100000);
    // Two silent stretches, at 1.25 to 1.5 s and 3.125 to 3.5 s with 16000 samples a second, give
    // the detector places to cut.
    std::fill(audio.begin() + 20000, audio.begin() + 24000, 0.0f);
    std::fill(audio.begin() + 50000, audio.begin() + 56000, 0.0f);
    struct Case {
        const char* name;
        std::vector<float> clipTimestamps;
    };
    // The clip from 0.5 to 5.5 s covers samples 8000 to 88000, so its first chunk starts away from
    // 0 and a forgotten offset would show.
    const Case cases[] = {{"whole recording", {}}, {"one clip", {0.5f, 5.5f}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DecodingOptions options{.clipTimestamps = c.clipTimestamps, .chunkingStrategy = ChunkingStrategy::vad};
        const auto expected = VADAudioChunker(16000, std::make_shared<EnergyVAD>()).chunkAll(audio, window, options);
        // With a single chunk there would be no later offset to check, so the case would prove
        // little.
        ASSERT_GE(expected.size(), 2u);

        const auto engine = makeEngine(window);
        SegmentSink engineSink, givenSink;
        engine->setSegmentDiscoveryCallback(engineSink.callback());
        // Taken before the call, because a successful run puts a new progress root in the engine
        // and the chunk count is recorded on the old one.
        const auto root = engine->progress();
        const auto results = engine->transcribe(audio, options, {}, givenSink.callback());

        ASSERT_EQ(results.size(), expected.size());
        std::vector<std::int64_t> expectedSeeks;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const auto& chunk = expected[i];
            const auto text = TaskLog::markerText(chunk.audioSamples);
            const auto seekTime = static_cast<float>(chunk.seekOffsetIndex) / 16000.0f;
            // A scripted run reports its segment with a seek of half its array's length, counted
            // from the chunk's own start. A chunk of 20000 samples that begins at sample 30000
            // must therefore come back with 10000 + 30000 = 40000.
            const auto halfChunk = static_cast<std::int64_t>(chunk.audioSamples.size()) / 2;
            EXPECT_EQ(results[i]->text(), text);
            EXPECT_EQ(results[i]->seekTime(), std::optional<float>(seekTime));
            ASSERT_EQ(results[i]->segments().size(), 1u);
            // The scripted segment starts at 0 within its chunk, so after the move its start is
            // exactly the chunk's seek time in seconds.
            EXPECT_EQ(results[i]->segments()[0].start, seekTime);
            EXPECT_EQ(results[i]->segments()[0].seek, halfChunk + chunk.seekOffsetIndex);
            expectedSeeks.push_back(halfChunk + chunk.seekOffsetIndex);
        }
        // The engine's callback hears each chunk's segments moved by the chunk's first sample.
        std::ranges::sort(expectedSeeks);
        EXPECT_EQ(engineSink.sortedSeeks(), expectedSeeks);
        for (const auto& run : engine->log->runs()) {
            ASSERT_TRUE(run.options);
            // The clips were already used to cut the recording. Passed on to a chunk's run they
            // would be applied a second time, and to times counted from the chunk's start instead
            // of the recording's.
            EXPECT_TRUE(run.options->clipTimestamps.empty());
        }
        // On the chunked path the callback passed with the call hears nothing; the segments go to
        // the engine's callback. Direct runs differ: there the given callback takes precedence.
        EXPECT_TRUE(givenSink.segments.empty());
        // Each chunk counts as one unit of the root, so the total equals the number of chunks.
        EXPECT_EQ(root->totalUnitCount(), static_cast<std::int64_t>(expected.size()));
    }
}

// A file is chunked as its samples in memory are, though it is read a batch of chunks at a time.
TEST(SonaraTranscriptionTest, AFileIsChunkedAsItsArrayIs) {
    // The array in memory is the reference. Each case sends the same samples through both paths,
    // and the worker count, which also sets how many chunks are read at a time, must not change
    // the cuts, the offsets or the texts.
    constexpr std::int64_t window = 32000;
    auto audio = markedArray(7, 200000);
    // Four silent stretches in 12.5 s of sound yield enough chunks for the smaller worker counts
    // to need several batches, so that cuts next to a batch's end are covered too.
    for (const auto& [from, to] : {std::pair{20000, 24000}, {50000, 56000}, {90000, 95000}, {130000, 136000}}) {
        std::fill(audio.begin() + from, audio.begin() + to, 0.0f);
    }
    parlo::testing::TestFolder folder;
    const auto path = folder.file("long.wav");
    // Stored as 32-bit floats, the samples come back from the file unchanged, which the exact
    // comparison of the runs' audio at the end needs.
    parlo::fixtures::writeWav(path, {16000, 1, audio}, parlo::fixtures::WavEncoding::float32);
    struct Case {
        const char* name;
        std::vector<float> clipTimestamps;
        std::int64_t workers;
    };
    const Case cases[] = {
        {"whole recording", {}, 16},
        {"chunk by chunk", {}, 1},
        {"worker count 0", {}, 0},
        {"one clip, two chunks at a time", {0.5f, 10.5f}, 2},
    };
    // The log holds the runs in the order the workers got to them, which may differ between two
    // engines. Sorting the sample vectors makes the two sets comparable.
    const auto runAudio = [](const ScriptedSonara& engine) {
        std::vector<std::vector<float>> audio;
        for (const auto& run : engine.log->runs()) audio.push_back(run.audio);
        std::ranges::sort(audio);
        return audio;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DecodingOptions options{.clipTimestamps = c.clipTimestamps,
                                      .concurrentWorkerCount = c.workers,
                                      .chunkingStrategy = ChunkingStrategy::vad};
        const auto inMemory = makeEngine(window);
        const auto expected = inMemory->transcribe(audio, options, {}, SegmentDiscoveryCallback{});
        // At least four chunks mean that the case of two at a time has to go back to the file for
        // a second batch.
        ASSERT_GE(expected.size(), 4u);
        const auto fromFile = makeEngine(window);
        const auto results = fromFile->transcribeAll(path, options);

        ASSERT_EQ(results.size(), expected.size());
        for (std::size_t i = 0; i < results.size(); ++i) {
            EXPECT_EQ(results[i]->text(), expected[i]->text());
            EXPECT_EQ(results[i]->seekTime(), expected[i]->seekTime());
            EXPECT_EQ(results[i]->segments(), expected[i]->segments());
        }
        // Equal results alone could hide a shifted cut, since the scripted text depends on the
        // marker; comparing the samples of the runs shows that the same pieces were cut.
        EXPECT_EQ(runAudio(*fromFile), runAudio(*inMemory));
    }
}

// Loud sound on both sides of one silence gives two chunks, and only the first carries marker 7.
// The hooks use this to pick a chunk: a lone failure loses just that chunk, while a cancellation
// ends the whole call even though the other chunk succeeded.
TEST(SonaraTranscriptionTest, ChunkFailuresDropTheChunkUnlessEveryChunkFailedOrOneWasCancelled) {
    constexpr std::int64_t window = 32000;
    auto audio = markedArray(7, 60000);
    std::fill(audio.begin() + 20000, audio.begin() + 24000, 0.0f);
    const DecodingOptions options{.chunkingStrategy = ChunkingStrategy::vad};
    const auto chunkCount = VADAudioChunker(16000).chunkAll(audio, window, options).size();
    // The cases rely on exactly two chunks; with more, "one chunk fails" would expect a different
    // number of results.
    ASSERT_EQ(chunkCount, 2u);

    struct Case {
        const char* name;
        // Called with the samples of a run; an exception thrown here becomes that run's failure.
        std::function<void(const std::vector<float>&)> onRun;
        std::size_t results;
        std::string error;  // empty: no error
    };
    const Case cases[] = {
        {"one chunk fails",
         [](const std::vector<float>& a) {
             if (TaskLog::markerText(a) != "7") throw WhisperError::transcriptionFailed("Scripted failure");
         },
         1, ""},
        {"every chunk fails",
         [](const std::vector<float>& a) {
             // The marker in the message tells which chunk's error is passed on when none
             // succeeded: "Scripted failure 7" is the first chunk's.
             throw WhisperError::transcriptionFailed("Scripted failure " + TaskLog::markerText(a));
         },
         0, "Scripted failure 7"},
        {"a chunk is cancelled",
         [](const std::vector<float>& a) {
             if (TaskLog::markerText(a) != "7") throw CancellationError();
         },
         0, "CancellationError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto engine = makeEngine(window);
        engine->log->onRun = c.onRun;
        if (c.error.empty()) {
            const auto results = engine->transcribe(audio, options, {}, SegmentDiscoveryCallback{});
            ASSERT_EQ(results.size(), c.results);
            EXPECT_EQ(results[0]->text(), "7");
        } else {
            EXPECT_EQ(errorMessage([&] { engine->transcribe(audio, options, {}, SegmentDiscoveryCallback{}); }),
                      c.error);
        }
    }
}

// The largest worker count among the options given sets the batch size for the whole call; arrays
// without options do not affect it. For counts 1, 3, none, 1, 1 the size is 3, so five arrays
// split into {0, 1, 2} and {3, 4}. If no count is above zero, everything runs as one batch.
TEST(SonaraTranscriptionTest, BatchesRunOneAfterAnotherWithPositionsForWindowIdsOptionsAndOffsets) {
    const auto concurrency = static_cast<int>(Sonara::maxConcurrentWorkers());
    struct Case {
        const char* name;
        std::vector<std::optional<std::int64_t>> workerCounts;  // none: no options for that array
        bool withOffsets;
        std::vector<std::vector<int>> batches;
    };
    const Case cases[] = {
        {"five arrays by two, one without options", {2, std::nullopt, 2, 2, 2}, true, {{0, 1}, {2, 3}, {4}}},
        {"the largest count wins", {1, 3, std::nullopt, 1, 1}, true, {{0, 1, 2}, {3, 4}}},
        {"no options at all: one batch",
         {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
         false,
         {{0, 1, 2, 3}}},
        {"count zero: one batch", {0, 0, 0}, false, {{0, 1, 2}}},
        {"negative counts: one batch", {-2, -1, std::nullopt}, false, {{0, 1, 2}}},
        {"one by one", {1, 1, 1}, false, {{0}, {1}, {2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto engine = makeEngine();
        const std::size_t count = c.workerCounts.size();
        std::vector<std::vector<float>> arrays;
        std::vector<std::optional<DecodingOptions>> options;
        std::vector<std::int64_t> offsets;
        std::map<std::string, int> positionOf, batchSizeOf;
        for (std::size_t p = 0; p < count; ++p) {
            // Lengths of 1000, 1100, 1200 and so on give each array its own half length, so a
            // segment credited to the wrong array shows up in its seek.
            arrays.push_back(markedArray(static_cast<int>(p) + 1, 1000 + 100 * p));
            positionOf[TaskLog::markerText(arrays.back())] = static_cast<int>(p);
            if (c.workerCounts[p]) {
                // The language serves as a label here: l0, l1 and so on show in the log which
                // array's options a run received.
                options.push_back(
                    DecodingOptions{.language = "l" + std::to_string(p), .concurrentWorkerCount = *c.workerCounts[p]});
            } else {
                options.push_back(std::nullopt);
            }
            // One second more for each position, so no two arrays share an offset.
            offsets.push_back(16000 * static_cast<std::int64_t>(p + 1));
        }
        // A batch can have no more runs in flight than it has arrays, nor more than the engine's
        // worker limit. With batches {0, 1}, {2, 3}, {4} and a limit of at least 2, the numbers
        // are 2, 2 and 1 and the expected peak is 2.
        int expectedPeak = 0;
        for (const auto& batch : c.batches) {
            const int together = std::min(static_cast<int>(batch.size()), concurrency);
            expectedPeak = std::max(expectedPeak, together);
            for (const int p : batch) batchSizeOf[TaskLog::markerText(arrays[p])] = together;
        }
        // Gives, for a run's marker, how many runs are expected in flight with it. The map is
        // filled before the call and read with at(), which inserts nothing, so several workers may
        // look things up at once without a lock.
        engine->log->rendezvous = [&](const std::string& marker) { return batchSizeOf.at(marker); };
        SegmentSink sink;
        engine->setSegmentDiscoveryCallback(sink.callback());
        std::mutex reportsMutex;
        std::map<std::string, std::int64_t> windowIdByText;
        // Runs of one batch may call this at the same time, hence the lock. The answer depends on
        // the window id, true for even and false for odd, so the log can show that each run got
        // the reply to its own report.
        const TranscriptionCallback callback = [&](const TranscriptionProgress& progress) -> std::optional<bool> {
            std::lock_guard lock(reportsMutex);
            windowIdByText[progress.text] = progress.windowId;
            return progress.windowId % 2 == 0;
        };

        const auto outcomes = engine->transcribeWithOptions(arrays, options,
                                                            c.withOffsets ? std::optional(offsets) : std::nullopt,
                                                            callback);

        ASSERT_EQ(outcomes.size(), count);
        const auto heard = sink.seekByText();
        for (std::size_t p = 0; p < count; ++p) {
            const auto text = TaskLog::markerText(arrays[p]);
            ASSERT_TRUE(outcomes[p].isSuccess()) << outcomes[p].errorMessage();
            ASSERT_EQ(outcomes[p].get().size(), 1u);
            EXPECT_EQ(outcomes[p].get()[0]->text(), text);
            // The window id a caller sees is the array's position in the whole list and does not
            // start again at 0 with each batch.
            EXPECT_EQ(windowIdByText.at(text), static_cast<std::int64_t>(p));
            const auto halfArray = static_cast<std::int64_t>(arrays[p].size()) / 2;
            // For position 2 with offsets, the array has 1200 samples and an offset of 48000, so
            // the segment must be heard at 600 + 48000 = 48600. Without offsets the seek stays at
            // 600.
            EXPECT_EQ(heard.at(text), halfArray + (c.withOffsets ? offsets[p] : 0));
        }
        for (const auto& run : engine->log->runs()) {
            // Runs are logged in no fixed order within a batch, so the marker, not the index in
            // the log, leads back to the array and its options.
            const auto p = static_cast<std::size_t>(positionOf.at(TaskLog::markerText(run.audio)));
            ASSERT_EQ(run.options.has_value(), options[p].has_value());
            if (run.options) {
                EXPECT_EQ(run.options->language, options[p]->language);
            }
            EXPECT_EQ(run.callbackAnswer, std::optional<bool>(p % 2 == 0));
        }
        // Every run of a batch starts after every run of the batch before has ended.
        const auto events = engine->log->events();
        // Comparing neighbouring batches is enough, since the order of all of them follows from
        // it. In the first case, k = 1 sets the last end among arrays 0 and 1 against the first
        // start among arrays 2 and 3.
        for (std::size_t k = 1; k < c.batches.size(); ++k) {
            std::size_t lastEnd = 0, firstStart = events.size();
            for (std::size_t e = 0; e < events.size(); ++e) {
                const int p = positionOf.at(events[e].marker);
                const auto inBatch = [&](std::size_t b) { return std::ranges::count(c.batches[b], p) > 0; };
                if (!events[e].start && inBatch(k - 1)) lastEnd = std::max(lastEnd, e);
                if (events[e].start && inBatch(k)) firstStart = std::min(firstStart, e);
            }
            EXPECT_LT(lastEnd, firstStart) << "batch " << k;
        }
        EXPECT_EQ(engine->log->peak(), expectedPeak);
    }
}

// The lists are paired by position, so a differing length leaves no valid pairing for any array.
// The call then answers with a single failed entry instead of one per array, and callers cannot
// count on the outcome list matching the input in length.
TEST(SonaraTranscriptionTest, BatchRequestsThatCannotBePairedFailAsOneEntry) {
    struct Case {
        const char* name;
        std::size_t arrays;
        std::size_t options;
        // No value means that no offsets are passed at all, while 0 passes a list that is present
        // but empty.
        std::optional<std::size_t> offsets;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"empty list", 0, 0, std::nullopt, std::nullopt},
        {"empty list with offsets", 0, 0, 0, std::nullopt},
        {"fewer options", 3, 2, std::nullopt, "The number of audio arrays and decoding options must be balanced."},
        {"more options", 2, 3, 2, "The number of audio arrays and decoding options must be balanced."},
        {"fewer offsets", 3, 3, 2, "The number of audio arrays and seek offset indexes must be balanced."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto engine = makeEngine();
        std::vector<std::vector<float>> arrays;
        for (std::size_t p = 0; p < c.arrays; ++p) arrays.push_back(markedArray(static_cast<int>(p), 800));
        const std::vector<std::optional<DecodingOptions>> options(c.options, DecodingOptions{});
        const auto offsets = c.offsets ? std::optional(std::vector<std::int64_t>(*c.offsets, 0)) : std::nullopt;
        const auto outcomes = engine->transcribeWithOptions(arrays, options, offsets);
        // The lengths are checked before the first array is started, so a refused request leaves
        // no partial work behind.
        EXPECT_TRUE(engine->log->runs().empty());
        if (!c.error) {
            // Nothing to transcribe is not an error: the answer has no entries, not one failed
            // entry.
            EXPECT_TRUE(outcomes.empty());
            continue;
        }
        ASSERT_EQ(outcomes.size(), 1u);
        ASSERT_FALSE(outcomes[0].isSuccess());
        EXPECT_EQ(outcomes[0].errorMessage(), *c.error);
    }
}

// With two workers, arrays 1 and 2 share a batch and array 3 follows in the next, so the failure
// of 2 must neither harm its neighbour nor stop later batches. The hook stays set for both calls:
// transcribeWithResults keeps the error message, while transcribe reduces the failure to an empty
// optional at the same position.
TEST(SonaraTranscriptionTest, AFailingArrayFailsOnlyItsOwnEntry) {
    const auto engine = makeEngine();
    engine->log->onRun = [](const std::vector<float>& audio) {
        if (TaskLog::markerText(audio) == "2") throw WhisperError::decodingFailed("Scripted failure");
    };
    const std::vector<std::vector<float>> arrays{markedArray(1, 900), markedArray(2, 900), markedArray(3, 900)};
    const auto outcomes = engine->transcribeWithResults(arrays, DecodingOptions{.concurrentWorkerCount = 2});
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[1].errorMessage(), "Scripted failure");
    EXPECT_EQ(outcomes[2].get()[0]->text(), "3");

    const auto optional = engine->transcribe(arrays, DecodingOptions{.concurrentWorkerCount = 2});
    ASSERT_EQ(optional.size(), 3u);
    EXPECT_EQ(optional[0].value()[0]->text(), "1");
    EXPECT_FALSE(optional[1].has_value());
    EXPECT_EQ(optional[2].value()[0]->text(), "3");
}

TEST(SonaraTranscriptionTest, SamplesThatAreNoSoundReachTheTaskAsZeroAfterOneRemark) {
    auto damaged = markedArray(1, 900);
    damaged[10] = std::numeric_limits<float>::quiet_NaN();
    damaged[20] = -std::numeric_limits<float>::infinity();
    // This value is finite, so a test for NaN and infinity alone would let it through; it is
    // caught by its range.
    damaged[30] = 1e30f;
    auto expected = damaged;
    // All three are replaced in the expected copy. A NaN left there would never compare equal, not
    // even to itself.
    expected[10] = expected[20] = expected[30] = 0;
    const auto engine = makeEngine();
    testing::LogCapture log(Logging::LogLevel::info);
    const auto result = engine->transcribe(damaged);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ((*result)->text(), "1");
    ASSERT_EQ(engine->log->runs().size(), 1u);
    EXPECT_EQ(engine->log->runs()[0].audio, expected);
    // The remark gives one total for the array, 3 here, and not a line for each sample.
    EXPECT_EQ(log.lines("audio array"),
              std::vector<std::string>{"audio array: 3 samples were NaN, infinite or out of range and were read as 0"});
}

// The callback keeps a reference to states, so the vector must outlive the engine's use of it.
// There is no lock as in SegmentSink: this relies on states being reported by one thread at a
// time.
void recordStates(Sonara& engine, std::vector<TranscriptionState>& states) {
    engine.setTranscriptionStateCallback([&states](TranscriptionState state) { states.push_back(state); });
}

// The states describe the list as a whole: each is reported once, however many files there are,
// and even if none could be read. A file that fails to load keeps its place, so {true, false,
// true} gives text 1, an error and text 3.
TEST(SonaraTranscriptionTest, FileListsReportAllThreeStatesAndKeepLoadFailuresInPlace) {
    using enum TranscriptionState;
    struct Case {
        const char* name;
        std::vector<bool> exists;
    };
    const Case cases[] = {
        {"every file loads", {true, true}},
        {"one file is missing", {true, false, true}},
        {"every file is missing", {false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        parlo::testing::TestFolder folder;
        std::vector<std::string> paths;
        for (std::size_t p = 0; p < c.exists.size(); ++p) {
            paths.push_back(folder.file("input" + std::to_string(p) + ".wav"));
            if (c.exists[p]) {
                parlo::fixtures::writeWav(paths.back(), {16000, 1, markedArray(static_cast<int>(p) + 1, 8000)});
            }
        }
        const auto engine = makeEngine();
        std::vector<TranscriptionState> states;
        recordStates(*engine, states);

        const auto outcomes = engine->transcribeWithResults(paths);
        ASSERT_EQ(outcomes.size(), paths.size());
        for (std::size_t p = 0; p < paths.size(); ++p) {
            if (c.exists[p]) {
                ASSERT_TRUE(outcomes[p].isSuccess()) << outcomes[p].errorMessage();
                EXPECT_EQ(outcomes[p].get()[0]->text(), std::to_string(p + 1));
            } else {
                EXPECT_EQ(outcomes[p].errorMessage(), "Resource path does not exist " + paths[p]);
            }
        }
        // Checked before the second call below, which would add its own states to the same vector.
        EXPECT_EQ(states, (std::vector{convertingAudio, transcribing, finished}));
        // A file that could not be loaded is never handed to the task, so only the existing ones
        // count as runs.
        EXPECT_EQ(engine->log->runs().size(), static_cast<std::size_t>(std::ranges::count(c.exists, true)));
        EXPECT_GT(engine->currentTimings().audioLoading, 0.0);

        const auto optional = engine->transcribe(paths);
        ASSERT_EQ(optional.size(), paths.size());
        for (std::size_t p = 0; p < paths.size(); ++p) EXPECT_EQ(optional[p].has_value(), c.exists[p]);
    }
}

// Files as markedArray(position + 1, 8000) WAV files in `folder`.
// WAV files of markedArray(position + 1, 8000) and a scripted engine whose states are recorded.
struct FileListRig {
    explicit FileListRig(int files) {
        for (int p = 0; p < files; ++p) {
            paths.push_back(folder.file("input" + std::to_string(p) + ".wav"));
            parlo::fixtures::writeWav(paths.back(), {16000, 1, markedArray(p + 1, 8000)});
        }
        // By the time the constructor's body runs, engine and states have been built by their
        // member initializers. The callback refers to this object's states, so a rig must be used
        // where it was constructed and not copied or moved.
        recordStates(*engine, states);
    }

    parlo::testing::TestFolder folder;
    std::vector<std::string> paths;
    std::shared_ptr<ScriptedSonara> engine = makeEngine();
    std::vector<TranscriptionState> states;
};

TEST(SonaraTranscriptionTest, FilesOneByOneAreReadInTurnAndHandedOnAsSoonAsEachIsDone) {
    using enum TranscriptionState;
    FileListRig rig(4);
    const auto& paths = rig.paths;
    // "position: text or error, after N runs" per outcome handed on.
    std::vector<std::string> deliveries;
    // With a worker count of 1 no two files report at once, so these lists need no lock.
    std::vector<std::pair<std::string, std::int64_t>> reports;
    const TranscriptionCallback callback = [&reports](const TranscriptionProgress& progress) {
        reports.emplace_back(progress.text, progress.windowId);
        return std::optional<bool>{};
    };

    rig.engine->transcribeEach(
        paths, DecodingOptions{.concurrentWorkerCount = 1},
        [&](std::size_t position, Sonara::Outcome outcome) {
            // A file is read only when its turn comes: one taken away now is missed.
            if (position == 0) std::filesystem::remove(paths[2]);
            // The number of runs at the moment of delivery proves the order. If files were
            // transcribed ahead, the first entry would already say 2 or more; the file that cannot
            // be read adds no run, so the count stays at 2 for position 2.
            deliveries.push_back(std::to_string(position) + ": " +
                                 (outcome.isSuccess() ? outcome.get()[0]->text() : outcome.errorMessage()) +
                                 ", after " + std::to_string(rig.engine->log->runs().size()) + " runs");
        },
        callback);

    // Each outcome comes before the next file is transcribed, a missing file's among them.
    EXPECT_EQ(deliveries, (std::vector<std::string>{"0: 1, after 1 runs", "1: 2, after 2 runs",
                                                    "2: Resource path does not exist " + paths[2] + ", after 2 runs",
                                                    "3: 4, after 3 runs"}));
    // Window ids are positions in the path list, so the last file reports 3 although only two
    // files were transcribed before it.
    EXPECT_EQ(reports, (std::vector<std::pair<std::string, std::int64_t>>{{"1", 0}, {"2", 1}, {"4", 3}}));
    EXPECT_EQ(rig.states, (std::vector{convertingAudio, transcribing, finished}));
    EXPECT_GT(rig.engine->currentTimings().audioLoading, 0.0);
}

// An exception from the handler is no failed outcome of a file: it stops the list, so files 1 and
// 2 are neither transcribed nor handed on, and it reaches the caller unchanged. The finished state
// is still reported on the way out.
TEST(SonaraTranscriptionTest, AFailingFileHandlerEndsTheListAndPassesItsErrorOn) {
    using enum TranscriptionState;
    FileListRig rig(3);
    std::vector<std::size_t> heard;
    const auto handler = [&heard](std::size_t position, const Sonara::Outcome&) {
        heard.push_back(position);
        throw std::runtime_error("disk full");
    };
    EXPECT_EQ(errorMessage(
                  [&] { rig.engine->transcribeEach(rig.paths, DecodingOptions{.concurrentWorkerCount = 1}, handler); }),
              "disk full");
    EXPECT_EQ(heard, std::vector<std::size_t>{0});
    EXPECT_EQ(rig.engine->log->runs().size(), 1u);
    EXPECT_EQ(rig.states, (std::vector{convertingAudio, transcribing, finished}));
}

// A single file has no outcome entry to hold an error, so errors are thrown to the caller. If
// loading fails, the states end at convertingAudio; once transcribing has begun, finished follows
// even on failure. This differs from file lists, which report all three states in either case.
TEST(SonaraTranscriptionTest, OneFileReportsItsStatesAndPassesErrorsOn) {
    using enum TranscriptionState;
    struct Case {
        const char* name;
        bool exists;
        bool transcriptionFails;
        std::vector<TranscriptionState> states;
    };
    const Case cases[] = {
        {"loads and transcribes", true, false, {convertingAudio, transcribing, finished}},
        {"missing file", false, false, {convertingAudio}},
        {"transcription fails", true, true, {convertingAudio, transcribing, finished}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        parlo::testing::TestFolder folder;
        const auto path = folder.file("speech.wav");
        constexpr std::size_t frames = 12000;
        if (c.exists) parlo::fixtures::writeWav(path, {16000, 1, markedArray(9, frames)});
        const auto engine = makeEngine();
        if (c.transcriptionFails) {
            engine->log->onRun = [](const std::vector<float>&) {
                throw WhisperError::transcriptionFailed("Scripted failure");
            };
        }
        SegmentSink sink;
        engine->setSegmentDiscoveryCallback(sink.callback());
        std::vector<TranscriptionState> states;
        recordStates(*engine, states);

        TranscriptionResults results;
        const auto error = errorMessage([&] { results = engine->transcribeAll(path); });
        EXPECT_EQ(states, c.states);
        // The loading time is recorded even when the file does not exist and the call throws.
        EXPECT_GT(engine->currentTimings().audioLoading, 0.0);
        if (!c.exists) {
            EXPECT_EQ(error, "Resource path does not exist " + path);
        } else if (c.transcriptionFails) {
            EXPECT_EQ(error, "Scripted failure");
        } else {
            ASSERT_EQ(results.size(), 1u);
            EXPECT_EQ(results[0]->text(), "9");
            EXPECT_EQ(engine->log->runs()[0].audio.size(), frames);
            // Without a segment callback of its own, the file's segments reach the engine's.
            EXPECT_EQ(sink.seekByText().count("9"), 1u);
            // Given a single path, transcribe returns an optional with one result, where
            // transcribeAll returns the whole list.
            const auto first = engine->transcribe(path);
            ASSERT_TRUE(first.has_value());
            EXPECT_EQ((*first)->text(), "9");
        }
    }
}

// The two channels hold different constants, so the value that reaches the task names the channel
// it came from. Their average would be -0.125, far outside the tolerance for either case.
TEST(SonaraTranscriptionTest, FilesAreReadWithTheEngineChannelMode) {
    parlo::testing::TestFolder folder;
    const auto path = folder.file("stereo.wav");
    parlo::fixtures::Audio stereo{16000, 2, {}};
    for (int i = 0; i < 4000; ++i) stereo.interleaved.insert(stereo.interleaved.end(), {0.25f, -0.5f});
    parlo::fixtures::writeWav(path, stereo, parlo::fixtures::WavEncoding::float32);
    struct Case {
        AudioInputConfig::ChannelMode mode;
        float expected;
    };
    const Case cases[] = {{AudioInputConfig::ChannelMode::specificChannel(0), 0.25f},
                          {AudioInputConfig::ChannelMode::specificChannel(1), -0.5f}};
    for (const auto& c : cases) {
        auto config = testing::scriptedConfig();
        config.audioInputConfig = AudioInputConfig{c.mode};
        const auto engine = Sonara::create<ScriptedSonara>(config);
        ASSERT_TRUE(engine->transcribe(path).has_value());
        const auto audio = engine->log->runs().at(0).audio;
        // One sample for each stereo frame: the 8000 interleaved values become 4000.
        ASSERT_EQ(audio.size(), 4000u);
        EXPECT_NEAR(audio[2000], c.expected, 1e-3);
    }
}

// The counters show how far a run gets: loading when needed, then the tokenizer check, then the
// check for a stop request, and only then the setup for the task. A run stopped at any of these
// leaves setupCalls at 0. The progress root is renewed after success and after cancellation, but
// kept after other errors.
TEST(SonaraTranscriptionTest, TaskRunsLoadOnDemandCheckTheTokenizerAndCancellationAndRenewTheProgressRoot) {
    struct Case {
        const char* name;
        bool loadedBefore;
        bool failLoad;
        bool tokenizerOnLoad;
        bool stopBefore;
        std::function<void(const std::vector<float>&)> onRun;
        std::string error;  // empty: success
        int loadCalls;
        int setupCalls;
        bool rootReplaced;
    };
    const auto cancel = [](const std::vector<float>&) { throw CancellationError(); };
    const auto fail = [](const std::vector<float>&) { throw WhisperError::decodingFailed("Scripted failure"); };
    const Case cases[] = {
        {"loads first", false, false, true, false, nullptr, "", 1, 1, true},
        {"already loaded", true, false, true, false, nullptr, "", 0, 1, true},
        {"load fails", false, true, true, false, nullptr, "Scripted load failure", 1, 0, false},
        {"no tokenizer after loading", false, false, false, false, nullptr, "Tokenizer is unavailable", 1, 0, false},
        {"cancelled before the task", true, false, true, true, nullptr, "CancellationError", 0, 0, true},
        {"cancelled inside the task", true, false, true, false, cancel, "CancellationError", 0, 1, true},
        {"the task fails", true, false, true, false, fail, "Scripted failure", 0, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto engine = makeEngine();
        // An engine counts as ready here only with both parts in place: the loaded state saves the
        // load call, and the tokenizer lets the run pass the check that follows.
        if (c.loadedBefore) {
            engine->setModelState(ferrox::ModelState::loaded);
            engine->setTokenizer(testing::sharedWhisperTokenizer());
        }
        engine->failLoad = c.failLoad;
        engine->tokenizerOnLoad = c.tokenizerOnLoad;
        engine->log->onRun = c.onRun;
        std::stop_source stop;
        if (c.stopBefore) stop.request_stop();
        // Holding the old root keeps it alive for the checks below, even after the engine has
        // replaced it.
        const auto root = engine->progress();

        TranscriptionResults results;
        const auto error = errorMessage(
            [&] { results = engine->runTranscribeTask(markedArray(4, 1600), std::nullopt, {}, {}, stop.get_token()); });
        EXPECT_EQ(error, c.error.empty() ? "no error" : c.error);
        EXPECT_EQ(engine->loadCalls, c.loadCalls);
        EXPECT_EQ(engine->setupCalls, c.setupCalls);
        EXPECT_EQ(engine->progress() != root, c.rootReplaced);
        // A new root starts with no units. If it was not replaced, both sides read the same
        // object.
        EXPECT_EQ(engine->progress()->totalUnitCount(), c.rootReplaced ? 0 : root->totalUnitCount());
        if (c.error.empty()) {
            ASSERT_EQ(results.size(), 1u);
            EXPECT_EQ(results[0]->text(), "4");
            // The run's child counted for one unit of the old root and finished it.
            EXPECT_EQ(root->totalUnitCount(), 1);
            EXPECT_TRUE(root->isFinished());
        }
        // A failed load must not leave the engine stuck: once loading works, the same engine loads
        // again, bringing the calls to 2, and gives its result.
        if (c.failLoad) {
            // The next run tries again.
            engine->failLoad = false;
            EXPECT_EQ(engine->runTranscribeTask(markedArray(4, 1600), std::nullopt, {}, {}).size(), 1u);
            EXPECT_EQ(engine->loadCalls, 2);
        }
    }
}

// The callback passed with the call wins over the engine's, and the two are never both called for
// a direct run. An empty function counts as none given, which leaves the segments to the engine's
// callback if there is one.
TEST(SonaraTranscriptionTest, DirectSegmentsGoToTheGivenCallbackElseToTheEngines) {
    struct Case {
        const char* name;
        bool given;
        bool engines;
    };
    const Case cases[] = {{"both", true, true},
                          {"given only", true, false},
                          {"engine's only", false, true},
                          {"neither", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto engine = makeEngine();
        SegmentSink givenSink, engineSink;
        if (c.engines) engine->setSegmentDiscoveryCallback(engineSink.callback());
        const auto results = engine->transcribe(markedArray(5, 2000), std::nullopt, {},
                                                c.given ? givenSink.callback() : SegmentDiscoveryCallback{});
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(givenSink.segments.size(), c.given ? 1u : 0u);
        // The condition groups as (!given && engines), so the engine's sink expects a segment only
        // in the third case.
        EXPECT_EQ(engineSink.segments.size(), !c.given && c.engines ? 1u : 0u);
        if (c.given) {
            EXPECT_EQ(givenSink.segments[0], results[0]->segments()[0]);
        }
    }
}

// The listing depends on the request's own verbose option, and a request without options counts as
// not verbose. Results are numbered from 0, so a single result prints [Result 0] and never [Result
// 1].
TEST(SonaraTranscriptionTest, VerboseRequestsListTheirResults) {
    struct Case {
        std::optional<DecodingOptions> options;
        bool report;
    };
    const Case cases[] = {{DecodingOptions{.verbose = true}, true},
                          {DecodingOptions{.verbose = false}, false},
                          {std::nullopt, false}};
    for (const auto& c : cases) {
        const auto engine = makeEngine();
        testing::LogCapture capture;
        ASSERT_TRUE(engine->transcribe(markedArray(6, 2000), c.options).has_value());
        EXPECT_EQ(capture.lines("Total Transcription Results: 1").size(), c.report ? 1u : 0u);
        EXPECT_EQ(capture.lines("[Result 0]").size(), c.report ? 1u : 0u);
        EXPECT_EQ(capture.lines("[Result 1]").size(), 0u);
    }
}

}  // namespace
}  // namespace sonara
