/*
 * Checks how long recordings are split into chunks at silences and how the results of those chunks
 * are moved back onto the recording's time line. Synthetic samples and either the energy detector
 * or a scripted one go into a chunker, and the resulting ranges, samples and log lines are
 * compared with worked values. The later tests build transcription results by hand and pass them
 * in with their chunks, matched by position. Positions are sample indices at 16000 per second,
 * while clip and segment times are seconds.
 */
#include "engine/Core/Audio/AudioChunker.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/Core/Audio/EnergyVAD.h"
#include "engine/Utilities/WhisperError.h"
#include "tests/engine/Core/Audio/ScriptedDetector.h"
#include "tests/engine/Support/LogCapture.h"

namespace sonara {
namespace {

using testing::LogCapture;
using testing::ScriptedDetector;

// Loud everywhere except the silent ranges; every sample differs from its neighbours so that a
// chunk's samples show where they were taken from.
std::vector<float> recording(std::int64_t count, const std::vector<IndexRange>& silences) {
    std::vector<float> samples(static_cast<std::size_t>(count));
    // Loud samples run from 0.5 to 0.599 and the pattern repeats every 100 samples.
    for (std::int64_t i = 0; i < count; ++i) samples[i] = 0.5f + static_cast<float>(i % 100) * 1e-3f;
    for (const auto& silence : silences) {
        // The check against count lets a silence reach past the end of the recording without
        // writing outside the vector.
        for (std::int64_t i = silence.startIndex; i < silence.endIndex && i < count; ++i) {
            // Silent samples stay below 0.001, far under the default energy threshold of 0.02 and
            // the 0.1 limit of the scripted loud detector.
            samples[i] = static_cast<float>(i % 100) * 1e-5f;
        }
    }
    return samples;
}

// Picks who judges the frames: the real energy measure, a script that calls each non-empty frame
// active, or a script that follows loudness and then adds silent frames beyond the signal it was
// given.
enum class Detector { energy, allActive, loudWithSilentExtras };

std::shared_ptr<const VoiceActivityDetector> makeDetector(Detector kind) {
    // Empty frames count as inactive in both scripts, and in the second one the emptiness check
    // has to come first because an empty span has no frame[0].
    const auto active = [](std::size_t, std::span<const float> frame) { return !frame.empty(); };
    // Active where the frame begins loud; 200 silent frames past the signal, which outrun any real silence.
    const auto loud = [](std::size_t, std::span<const float> frame) { return !frame.empty() && frame[0] > 0.1f; };
    switch (kind) {
        case Detector::energy: return std::make_shared<EnergyVAD>();
        case Detector::allActive: return std::make_shared<ScriptedDetector>(1600, active);
        case Detector::loudWithSilentExtras: return std::make_shared<ScriptedDetector>(1600, loud, 200);
    }
    // Reached only by a value outside the enumerators, since each case of the switch returns.
    return nullptr;
}

TEST(AudioChunkerTest, ChunksFollowTheLongestSilenceInEachWindowsSecondHalf) {
    struct Case {
        std::string name;
        std::int64_t sampleCount;
        std::vector<IndexRange> silences;
        Detector detector;
        std::int64_t maxChunkLength;
        std::vector<float> clipTimestamps;
        std::vector<IndexRange> expected;
    };
    // Take the short silence from 400000 to 432000: the first window is 0 to 480000, its second
    // half starts at 240000, and the cut falls in the middle of the silence at 416000. The next
    // window, 416000 to 896000, holds no silence and is cut at its full length, which leaves
    // 896000 to 1000000. In the case with silent extras, 200 frames of 1600 samples make 320000
    // samples, which would beat the real silence of 32000 if they were counted.
    const std::vector<Case> cases = {
        // clang-format off
        {"exactly one window", 480000, {}, Detector::allActive, 480000, {}, {{0, 480000}}},
        {"one sample over a window", 480001, {}, Detector::allActive, 480000, {}, {{0, 480000}}},
        {"second half silent: cut in its middle", 600000, {{240000, 480000}}, Detector::energy, 480000, {},
         {{0, 360000}, {360000, 600000}}},
        {"cut in a short silence", 1000000, {{400000, 432000}}, Detector::energy, 480000, {},
         {{0, 416000}, {416000, 896000}, {896000, 1000000}}},
        {"a silence in the first half is not searched", 1000000, {{100000, 200000}}, Detector::energy, 480000, {},
         {{0, 480000}, {480000, 960000}, {960000, 1000000}}},
        {"the longer of two silences wins", 700000, {{250000, 270000}, {400000, 464000}}, Detector::energy, 480000, {},
         {{0, 432000}, {432000, 700000}}},
        {"a clip inside the recording", 1000000, {}, Detector::allActive, 480000, {10.0f, 50.0f},
         {{160000, 640000}, {640000, 800000}}},
        {"two clips", 1000000, {}, Detector::allActive, 480000, {0.0f, 5.0f, 20.0f, 30.0f},
         {{0, 80000}, {320000, 480000}}},
        {"a clip no longer than the padding", 1000000, {}, Detector::allActive, 480000, {1.0f, 2.0f}, {}},
        {"a clip starting past the recording's end but ending before its start", 1000000, {}, Detector::allActive,
         480000, {100.0f}, {}},
        {"a clip past the recording is held at its end", 1000000, {}, Detector::allActive, 480000, {10.0f, 100.0f},
         {{160000, 640000}, {640000, 1000000}}},
        {"decisions past the window are ignored", 1000000, {{400000, 432000}}, Detector::loudWithSilentExtras, 480000,
         {}, {{0, 416000}, {416000, 896000}, {896000, 1000000}}},
        // clang-format on
        {"a window length of 0 gives no chunks", 1000, {}, Detector::allActive, 0, {}, {}},
        {"a negative window length gives no chunks", 1000, {}, Detector::allActive, -480000, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto samples = recording(c.sampleCount, c.silences);
        VADAudioChunker chunker(16000, makeDetector(c.detector));
        // Clip times come in pairs of start and end in seconds, so 10 and 50 select samples 160000
        // to 800000. A last start without an end runs to the end of the recording, and an empty
        // list means the whole of it.
        const auto options = DecodingOptions{.clipTimestamps = c.clipTimestamps};
        const auto chunks = chunker.chunkAll(samples, c.maxChunkLength, options);
        std::vector<IndexRange> ranges;
        for (const auto& chunk : chunks) {
            const auto end = chunk.seekOffsetIndex + static_cast<std::int64_t>(chunk.audioSamples.size());
            ranges.push_back({chunk.seekOffsetIndex, end});
            // This has to be a fatal check: the comparison below reads the recording up to end and
            // would run past the vector if a chunk were too long.
            ASSERT_LE(end, c.sampleCount);
            EXPECT_TRUE(std::equal(chunk.audioSamples.begin(), chunk.audioSamples.end(),
                                   samples.begin() + chunk.seekOffsetIndex))
                << "chunk at " << chunk.seekOffsetIndex;
        }
        EXPECT_EQ(ranges, c.expected);
        // The ranges alone, as a chunked transcription asks for them: the same cuts, nothing copied.
        std::vector<IndexRange> cuts;
        for (const auto& range :
             VADAudioChunker(16000, makeDetector(c.detector)).chunkRanges(samples, c.maxChunkLength, options)) {
            cuts.push_back({range.start, range.end});
        }
        EXPECT_EQ(cuts, c.expected);
    }
}

// A recording of exactly 480000 samples still fits the window, so it comes back whole at offset 0
// and the detector's list of calls stays empty.
TEST(AudioChunkerTest, ShortRecordingIsOneChunkWithoutAskingTheDetector) {
    const auto detector = std::make_shared<ScriptedDetector>(1600,
                                                             [](std::size_t, std::span<const float>) { return true; });
    VADAudioChunker chunker(16000, detector);
    const auto samples = recording(480000, {});
    const auto chunks = chunker.chunkAll(samples, 480000, std::nullopt);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0], (AudioChunk{0, samples}));
    EXPECT_TRUE(detector->calls().empty());

    // A longer recording shows the detector only the second half of each window.
    chunker.chunkAll(recording(480001, {}), 480000, std::nullopt);
    // One call of 240000 samples stands for the range 240000 to 480000 of the first window. The
    // single sample left after it is not shown to the detector.
    EXPECT_EQ(detector->calls(), std::vector<std::size_t>{240000});
}

TEST(AudioChunkerTest, ClipsStartingOutsideTheRecordingFail) {
    struct Case {
        std::vector<float> clipTimestamps;
    };
    // With 1000000 samples the recording lasts 62.5 seconds, so starts at 100 and at -1 lie
    // outside. In the last case the first clip is good, yet the start at 70 fails the whole call.
    // A lone start of 100 without an end is different: the table of cuts above expects no chunks
    // for it and no error.
    const std::vector<Case> cases = {{{100.0f, 200.0f}}, {{-1.0f, 5.0f}}, {{0.0f, 5.0f, 70.0f, 80.0f}}};
    for (const auto& c : cases) {
        VADAudioChunker chunker(16000);
        try {
            chunker.chunkAll(recording(1000000, {}), 480000, DecodingOptions{.clipTimestamps = c.clipTimestamps});
            ADD_FAILURE() << "no failure for clip starting at " << c.clipTimestamps[0];
        } catch (const WhisperError& error) {
            EXPECT_EQ(error.kind(), WhisperError::Kind::audioProcessingFailed);
            EXPECT_STREQ(error.what(), "startIndex is outside the buffer size");
        }
    }
}

TEST(AudioChunkerTest, ClipTimesThatAreNoSamplePositionFail) {
    VADAudioChunker chunker(16000);
    // NaN has no integer value, and converting it to an index is undefined in C++, so it must be
    // refused before that step. The recording is longer than one window, so the shortcut for short
    // ones does not apply.
    const auto options = DecodingOptions{.clipTimestamps = {std::numeric_limits<float>::quiet_NaN()}};
    try {
        chunker.chunkAll(recording(500000, {}), 480000, options);
        ADD_FAILURE() << "no failure for a clip time that is not a number";
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.kind(), WhisperError::Kind::audioProcessingFailed);
    }
}

TEST(AudioChunkerTest, EachChunkIsLoggedAtDebugLevel) {
    VADAudioChunker chunker(16000);
    const auto samples = recording(600000, {{240000, 480000}});
    {
        // The inner scope ends this capture before the second one starts at info level. The cut at
        // sample 360000 is logged as 22.50 seconds and the end at 600000 as 37.50.
        LogCapture log(Logging::LogLevel::debug);
        chunker.chunkAll(samples, 480000, std::nullopt);
        EXPECT_EQ(log.lines(),
                  (std::vector<std::string>{"Found chunk from 0.00 to 22.50", "Found chunk from 22.50 to 37.50"}));
    }
    LogCapture quiet(Logging::LogLevel::info);
    chunker.chunkAll(samples, 480000, std::nullopt);
    EXPECT_TRUE(quiet.lines().empty());
}

TEST(AudioChunkerTest, DefaultDetectorIsTheDefaultEnergyVAD) {
    const VADAudioChunker chunker(16000);
    const auto* vad = dynamic_cast<const EnergyVAD*>(&chunker.vad());
    // The cast gives null for any other detector type, so the test must stop here before it reads
    // through the pointer.
    ASSERT_NE(vad, nullptr);
    EXPECT_EQ(vad->frameLengthSamples(), 1600);
    EXPECT_EQ(vad->frameOverlapSamples(), 0);
    EXPECT_EQ(vad->energyThreshold(), 0.02f);
}

// Builds a segment whose optional words stay unset unless asked for. With words, " a" takes the
// first half second and " b" the rest, so end should lie more than 0.5 after start.
TranscriptionSegment segment(std::int64_t id, std::int64_t seek, float start, float end, bool withWords) {
    TranscriptionSegment result{
        .id = id, .seek = seek, .start = start, .end = end, .text = "segment " + std::to_string(id)};
    if (withWords)
        result.words = std::vector<WordTiming>{{.word = " a", .start = start, .end = start + 0.5f},
                                               {.word = " b", .start = start + 0.5f, .end = end}};
    return result;
}

// The result is shared so that a test can keep a pointer to it and see the changes made in place.
std::shared_ptr<TranscriptionResult> result(std::string text, std::vector<TranscriptionSegment> segments) {
    return std::make_shared<TranscriptionResult>(std::move(text), std::move(segments), "en");
}

Result<TranscriptionResults> failure(const std::string& message) {
    return Result<TranscriptionResults>::failure(std::make_exception_ptr(WhisperError::transcriptionFailed(message)));
}

TEST(AudioChunkerTest, SeekOffsetsMoveResultsInPlaceOntoTheRecordingsTimeLine) {
    const auto first = result("first", {segment(0, 0, 0.0f, 2.0f, true), segment(1, 32000, 2.0f, 4.5f, false)});
    const auto second = result("second", {segment(0, 0, 1.0f, 3.0f, false)});
    const auto third = result("third", {});
    const auto late = result("late", {segment(0, 0, 0.0f, 1.0f, false)});
    const std::vector<AudioChunk> chunks = {{0, {}}, {320000, {}}, {480000, {}}};
    // Outcomes pair with chunks by index. Number 0 failed, number 1 carries two results that both
    // belong to the chunk at 320000, and number 3 goes past the three chunks.
    const std::vector<Result<TranscriptionResults>> outcomes = {
        failure("decoder gave up"), Result<TranscriptionResults>::success({first, second}),
        Result<TranscriptionResults>::success({third}),
        Result<TranscriptionResults>::success({late}),  // no chunk of its own
    };
    LogCapture log(Logging::LogLevel::debug);
    const VADAudioChunker chunker(16000);
    const auto updated = chunker.updateSeekOffsetsForResults(outcomes, chunks);

    // The elements are shared pointers, so equality here means the same objects came back in
    // order, without the failed outcome and the one that has no chunk.
    ASSERT_EQ(updated, (TranscriptionResults{first, second, third}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Error transcribing chunk 0: decoder gave up",
                                                     "Error transcribing chunk 3: no audio chunk for its results"}));
    struct Case {
        std::shared_ptr<TranscriptionResult> result;
        std::string text;
        float seekTime;
        std::vector<TranscriptionSegment> segments;
    };
    // Takes the final values, not offsets, and leaves the words alone, which is why the word times
    // of the first segment are set by hand below.
    auto moved = [](TranscriptionSegment value, std::int64_t seek, float start, float end) {
        value.seek = seek;
        value.start = start;
        value.end = end;
        return value;
    };
    auto firstSegment = moved(segment(0, 0, 0.0f, 2.0f, true), 320000, 20.0f, 22.0f);
    (*firstSegment.words)[0].start = 20.0f;
    (*firstSegment.words)[0].end = 20.5f;
    (*firstSegment.words)[1].start = 20.5f;
    (*firstSegment.words)[1].end = 22.0f;
    // The chunk at sample 320000 starts at 20 seconds. A segment with seek 32000 that runs from
    // 2.0 to 4.5 therefore ends up with seek 352000 and runs from 22.0 to 24.5.
    const std::vector<Case> cases = {
        {first, "first", 20.0f, {firstSegment, moved(segment(1, 32000, 2.0f, 4.5f, false), 352000, 22.0f, 24.5f)}},
        {second, "second", 20.0f, {moved(segment(0, 0, 1.0f, 3.0f, false), 320000, 21.0f, 23.0f)}},
        {third, "third", 30.0f, {}},
        {late, "late", -1.0f, {segment(0, 0, 0.0f, 1.0f, false)}},  // untouched
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.result->text(), c.text);
        EXPECT_EQ(c.result->language(), "en");
        // In this table -1 stands for a result whose seek time was never set.
        EXPECT_EQ(c.result->seekTime().value_or(-1.0f), c.seekTime);
        EXPECT_EQ(c.result->segments(), c.segments);
    }
}

TEST(AudioChunkerTest, EmptyOutcomesAddAndLogNothing) {
    LogCapture log(Logging::LogLevel::debug);
    const VADAudioChunker chunker(16000);
    // A success that holds an empty list is neither a result nor an error, and the second call
    // below shows that a chunk without an outcome is passed over as quietly.
    const std::vector<Result<TranscriptionResults>> outcomes = {Result<TranscriptionResults>::success({})};
    EXPECT_TRUE(chunker.updateSeekOffsetsForResults(outcomes, {{0, {}}}).empty());
    EXPECT_TRUE(chunker.updateSeekOffsetsForResults({}, {{0, {}}}).empty());
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace sonara
