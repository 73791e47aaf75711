/*
 * Runs the transcription task on fake stages that record their calls, then checks what the stages
 * were given, what the run returned and which timings and progress it left behind. Table-driven
 * tests build fresh stages for each case, so recorded calls don't mix; scripts are put into the
 * fakes before the run and change the default answer of a decode or a seek. One table of window
 * cases serves two tests, for samples in memory and for the same samples read from a file.
 * Positions and sizes are in samples at 16 kHz, so 480000 is a 30 s window, while clip times and
 * segment times are in seconds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "engine/Core/Audio/AudioFileStream.h"
#include "engine/Core/CancellationError.h"
#include "engine/Core/TranscribeTask.h"
#include "engine/Utilities/Logging.h"
#include "engine/Utilities/WhisperError.h"
#include "tests/engine/Core/TranscribeTaskFakes.h"
#include "tests/engine/Support/LogCapture.h"
#include "tests/fixtures/AudioFixtures.h"
#include "tests/fixtures/TestFolder.h"

namespace sonara {
namespace {

using namespace tasktest;

// The defaulted equality lets whole lists of windows be compared in one expectation.
struct WindowSpan {
    std::int64_t start;
    std::int64_t size;
    friend bool operator==(const WindowSpan&, const WindowSpan&) = default;
};

// Takes the windows from the seeker's calls, so a window shows up here once it has passed through
// decoding. The size is the audio in the window, without the padding that fills it up for the
// model.
std::vector<WindowSpan> seekerWindows(const FakeSeeker& seeker) {
    std::vector<WindowSpan> spans;
    for (const auto& call : seeker.seekCalls) spans.push_back({call.currentSeek, call.segmentSize});
    return spans;
}

// Records the task's signpost intervals; restores the process-wide recorder at the end.
class SignpostLog {
public:
    SignpostLog() {
        Signposter::setRecorder([this](const SignpostEvent& event) {
            // Events may be reported from another thread than the one that reads the counts, so
            // both sides take the lock.
            std::lock_guard lock(mutex_);
            if (event.category == "TranscribeTask") events_.push_back(event);
        });
    }
    // The recorder holds a pointer to this object, so it is cleared before the mutex and the list
    // it writes to are destroyed.
    ~SignpostLog() { Signposter::setRecorder(nullptr); }

    // Begins minus ends of `name`; 0 when every interval was closed.
    int openIntervals(const std::string& name) const {
        std::lock_guard lock(mutex_);
        int open = 0;
        for (const auto& event : events_) {
            if (event.name != name) continue;
            // Whatever is not a begin counts as an end.
            open += event.kind == SignpostEvent::Kind::intervalBegin ? 1 : -1;
        }
        return open;
    }
    // Needed beside openIntervals, which also gives 0 when no interval was ever opened.
    int begins(const std::string& name) const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count_if(events_.begin(), events_.end(), [&](const SignpostEvent& e) {
            return e.name == name && e.kind == SignpostEvent::Kind::intervalBegin;
        }));
    }

private:
    mutable std::mutex mutex_;
    std::vector<SignpostEvent> events_;
};

// One run and what it should lead to. The expectations hold for the in-memory run and for the file
// run alike, so a changed row changes both tests.
struct WindowCase {
    const char* name;
    std::int64_t samples;
    std::optional<DecodingOptions> options;
    // Without a value the window is the model's 480000 samples.
    std::optional<std::int64_t> melWindow;
    bool stallingSeeker;
    // Empty when the audio is too short for a window to run; the run still succeeds then, with an
    // empty text.
    std::vector<WindowSpan> windows;
    // Counts from the start of the first listed clip to the end of the audio, not the length of
    // the clips. A clip from 2 s to 4 s of 10 s gives 8.0, and clips listed as 5-8 s and 1-3 s
    // give 5.0.
    double inputAudioSeconds;
    // The summed length of the clips after they are cut at the audio's end: 1-3 s and 5-8 s give
    // 32000 + 48000 = 80000.
    std::int64_t progressTotal;
};

// The windows a task's runs take, with the audio's length, the options and the mel stage's window length.
const std::vector<WindowCase>& windowCases() {
    // A window starts while the seek lies before the clip's end minus windowClipTime, which is 1 s
    // by default. So 16000 samples give no window and 16001 give one; with 2.5 s of padding, 40001
    // samples are just enough. A window's size is the smaller of the window length and what is
    // left of the clip: with maxWindowSeek at 160000 and 640000 samples, the seeks 0, 160000,
    // 320000 and 480000 leave sizes of 480000, 480000, 320000 and 160000. Clips run in the order
    // they are listed, not sorted by time.
    static const std::vector<WindowCase> cases = {
        // clang-format off
        {"no samples", 0, std::nullopt, std::nullopt, false, {}, 0.0, 0},
        {"one second is all padding", 16000, std::nullopt, std::nullopt, false, {}, 1.0, 16000},
        {"one sample more", 16001, std::nullopt, std::nullopt, false, {{0, 16001}}, 16001.0 / 16000, 16001},
        {"exactly one model window", 480000, std::nullopt, std::nullopt, false, {{0, 480000}}, 30.0, 480000},
        {"65 s", 1040000, std::nullopt, std::nullopt, false,
         {{0, 480000}, {480000, 480000}, {960000, 80000}}, 65.0, 1040000},
        {"clip from 2 s to 4 s of 10 s", 160000, DecodingOptions{.clipTimestamps = {2.0f, 4.0f}}, std::nullopt, false,
         {{32000, 32000}}, 8.0, 32000},
        {"open clip from 2 s", 160000, DecodingOptions{.clipTimestamps = {2.0f}}, std::nullopt, false,
         {{32000, 128000}}, 8.0, 128000},
        {"two clips", 160000, DecodingOptions{.clipTimestamps = {1.0f, 3.0f, 5.0f, 8.0f}}, std::nullopt, false,
         {{16000, 32000}, {80000, 48000}}, 9.0, 80000},
        {"clip past the end is cut at the end", 160000, DecodingOptions{.clipTimestamps = {2.0f, 20.0f}},
         std::nullopt, false, {{32000, 128000}}, 8.0, 128000},
        {"no padding", 16000, DecodingOptions{.windowClipTime = 0.0f}, std::nullopt, false, {{0, 16000}}, 1.0, 16000},
        {"padding of 2.5 s", 40001, DecodingOptions{.windowClipTime = 2.5f}, std::nullopt, false, {{0, 40001}},
         40001.0 / 16000, 40001},
        {"the mel stage's window length", 250000, std::nullopt, 100000, false,
         {{0, 100000}, {100000, 100000}, {200000, 50000}}, 250000.0 / 16000, 250000},
        {"maxWindowSeek steps", 640000, DecodingOptions{.maxWindowSeek = 160000}, std::nullopt, false,
         {{0, 480000}, {160000, 480000}, {320000, 320000}, {480000, 160000}}, 40.0, 640000},
        {"a seeker that stays put moves on to the window's end", 1040000, std::nullopt, std::nullopt, true,
         {{0, 480000}, {480000, 480000}, {960000, 80000}}, 65.0, 1040000},
        {"clips out of order", 160000, DecodingOptions{.clipTimestamps = {5.0f, 8.0f, 1.0f, 3.0f}}, std::nullopt, false,
         {{80000, 48000}, {16000, 32000}}, 5.0, 80000},
        {"three minutes", 2880000, std::nullopt, std::nullopt, false,
         {{0, 480000}, {480000, 480000}, {960000, 480000}, {1440000, 480000}, {1920000, 480000}, {2400000, 480000}},
         180.0, 2880000},
        // clang-format on
    };
    return cases;
}

// A seeker that never moves the seek on, when the case asks for one.
void setUpStages(Stages& stages, const WindowCase& c) {
    stages.mel->samplesPerWindow = c.melWindow;
    if (c.stallingSeeker) {
        stages.seeker->seekScript = [](const DecodingResult& result, std::int64_t seek, std::int64_t size) {
            auto found = wholeWindow(result, seek, size);
            // Answers with a position before the window it was given, the worst case for a loop
            // that follows the seek. The window at 480000 gets 479999 back, yet the next one has
            // to start at 960000.
            found.seek = seek - 1;
            return found;
        };
    }
}

// Follows the same windows through the seeker, the mel stage, the progress and the result, so that
// a window lost between two stages shows up.
TEST(TranscribeTaskTest, WindowsFollowTheAudioTheClipsAndTheSeek) {
    for (const auto& c : windowCases()) {
        SCOPED_TRACE(c.name);
        Stages stages;
        setUpStages(stages, c);
        const auto task = stages.task();
        // With samples of 1, the sum over a window equals the number of audio samples in it,
        // because padding adds zeros.
        const auto result = task->run(ones(c.samples), c.options);

        EXPECT_EQ(seekerWindows(*stages.seeker), c.windows);
        const std::int64_t windowLength = c.melWindow.value_or(480000);
        ASSERT_EQ(stages.mel->windows.size(), c.windows.size());
        for (std::size_t i = 0; i < c.windows.size(); ++i) {
            // The first value is the padded length, the second the sum of the samples. The last
            // window of the 65 s case has a length of 480000 and a sum of 80000.
            EXPECT_EQ(stages.mel->windows[i].first, windowLength) << i;
            EXPECT_EQ(stages.mel->windows[i].second, static_cast<double>(c.windows[i].size)) << i;
        }
        EXPECT_DOUBLE_EQ(task->timings().inputAudioSeconds, c.inputAudioSeconds);
        EXPECT_EQ(task->progress()->totalUnitCount(), c.progressTotal);
        // Progress reaches its total even where the tail is skipped as padding: one second of
        // audio runs no window and still completes 16000 units.
        EXPECT_EQ(task->progress()->completedUnitCount(), c.progressTotal);
        // The fake seeker answers with one segment per window.
        EXPECT_EQ(result->segments().size(), c.windows.size());
        EXPECT_EQ(result->language(), "en");
        EXPECT_FALSE(result->seekTime().has_value());
        if (c.windows.empty()) {
            EXPECT_EQ(result->text(), "");
        }
    }
}

// A file read as the windows reach it (its length found only at its end) is transcribed as its samples in memory
// are: the same windows from the same places, segments, length and progress, holding a window and a read at a time.
TEST(TranscribeTaskTest, AFileReadAsTheWindowsGoIsTranscribedAsItsArrayIs) {
    parlo::testing::TestFolder folder;
    for (const auto& c : windowCases()) {
        SCOPED_TRACE(c.name);
        // Samples that tell places apart: a window's sum says where it was read.
        std::vector<float> samples(static_cast<std::size_t>(c.samples));
        // Values run from 1/1024 to 1000/1024. A float holds these multiples of 1/1024 exactly, so
        // writing them as float32 and reading them back changes nothing and the results can be
        // compared for equality.
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 1000 + 1) / 1024;
        const auto path = folder.file("audio.wav");
        parlo::fixtures::writeWav(path, {16000, 1, samples}, parlo::fixtures::WavEncoding::float32);

        // Two sets of stages with the same setup keep the calls of the two runs apart.
        Stages inMemory, read;
        setUpStages(inMemory, c);
        setUpStages(read, c);
        const auto expected = inMemory.task()->run(samples, c.options);
        // The file has a single channel, so summing the channels yields the samples that were
        // written.
        FileSampleSource audio(path, AudioInputConfig::ChannelMode::sumChannels());
        const auto task = read.task();
        const auto result = task->runOn(audio, c.options);

        EXPECT_EQ(seekerWindows(*read.seeker), c.windows);
        // Compares padded length and sample sum window by window, which covers the audio itself
        // and not just the positions the seeker saw.
        EXPECT_EQ(read.mel->windows, inMemory.mel->windows);
        EXPECT_EQ(result->segments(), expected->segments());
        EXPECT_DOUBLE_EQ(task->timings().inputAudioSeconds, c.inputAudioSeconds);
        EXPECT_EQ(task->progress()->totalUnitCount(), c.progressTotal);
        EXPECT_EQ(task->progress()->completedUnitCount(), c.progressTotal);
        const std::int64_t windowLength = c.melWindow.value_or(480000);
        // The bound depends on the window and the read size but not on the file, so it is the same
        // for the three-minute case as for one second. Reading the whole file ahead would make the
        // peak grow with its length.
        EXPECT_LE(audio.peakHeldSamples(), windowLength + 1 + AudioFileStream::directReadFrames);
    }
}

// Takes away one stage's output at a time and expects the error for that stage, with the run's
// interval closed although the run leaves by an exception.
TEST(TranscribeTaskTest, MissingStageOutputsFailTheRunAndCloseItsInterval) {
    struct Case {
        const char* name;
        bool refusePadding;
        bool melGivesNothing;
        bool encoderGivesNothing;
        const char* message;
    };
    const Case cases[] = {
        {"padding", true, false, false, "Audio samples are nil"},
        {"mel", false, true, false, "Mel output is nil"},
        {"encoder", false, false, true, "Encoder output is nil"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In place before the run, so that the begin of the interval is recorded too.
        SignpostLog signposts;
        Stages stages;
        // Padding is done by the audio processor rather than by a stage, so this case swaps the
        // processor itself.
        if (c.refusePadding) stages.audioProcessor = std::make_shared<RefusingAudioProcessor>();
        stages.mel->givesNothing = c.melGivesNothing;
        stages.encoder->givesNothing = c.encoderGivesNothing;
        try {
            stages.task()->run(ones(32000), std::nullopt);
            // Reached when the run returns normally. An exception of another type passes the
            // handler and fails the test in the framework.
            ADD_FAILURE() << "no error";
        } catch (const WhisperError& error) {
            EXPECT_EQ(error.kind(), WhisperError::Kind::transcriptionFailed);
            EXPECT_STREQ(error.what(), c.message);
        }
        // The three outputs are needed before decoding, so in none of these cases may a decode
        // have begun.
        EXPECT_TRUE(stages.decoder->decodeCalls.empty());
        // With the signposter disabled there may be no events to count, so the interval is checked
        // only when it is enabled.
        if (Logging::TranscribeTask::signposter().isEnabled()) {
            EXPECT_EQ(signposts.begins("TranscribeAudio"), 1);
            EXPECT_EQ(signposts.openIntervals("TranscribeAudio"), 0);
        }
    }
}

// Each refusal must come as an error of the run, before the decoder is prepared or a window is
// cut.
TEST(TranscribeTaskTest, OptionsThatWouldBreakTheLoopAreRefusedBeforeAnyWork) {
    struct Case {
        const char* name;
        DecodingOptions options;
        // Compared as a prefix, so the text after it, such as the upper limit of the fallback
        // count, is left open.
        const char* messageStart;
    };
    // Clip errors quote samples: in 10 s of audio, a clip opening at 12 s becomes start 192000,
    // and its missing end becomes the audio's end, 160000, which lies before the start. The value
    // 1e30 is finite, so a check for infinity and NaN alone would let it through although no
    // sample count can hold it.
    const Case cases[] = {
        {"negative fallback count", {.temperatureFallbackCount = -1}, "temperatureFallbackCount must lie in 0 ..< "},
        {"largest fallback count",
         {.temperatureFallbackCount = std::numeric_limits<std::int64_t>::max()},
         "temperatureFallbackCount must lie in 0 ..< "},
        {"zero maxWindowSeek", {.maxWindowSeek = 0}, "maxWindowSeek must be positive, got 0"},
        {"negative maxWindowSeek", {.maxWindowSeek = -160000}, "maxWindowSeek must be positive, got -160000"},
        {"infinite windowClipTime", {.windowClipTime = std::numeric_limits<float>::infinity()}, "windowClipTime must"},
        {"NaN windowClipTime", {.windowClipTime = std::numeric_limits<float>::quiet_NaN()}, "windowClipTime must"},
        {"huge windowClipTime", {.windowClipTime = 1e30f}, "windowClipTime must"},
        {"negative windowClipTime", {.windowClipTime = -1.0f}, "windowClipTime must"},
        {"clip starting after the audio", {.clipTimestamps = {12.0f}}, "Seek clip [(start: 192000, end: 160000)]"},
        {"clip starting before the audio",
         {.clipTimestamps = {-1.0f, 2.0f}},
         "Seek clip [(start: -16000, end: 32000)]"},
        {"clip ending before it starts", {.clipTimestamps = {5.0f, 3.0f}}, "Seek clip [(start: 80000, end: 48000)]"},
        {"infinite clip time",
         {.clipTimestamps = {std::numeric_limits<float>::infinity()}},
         "Invalid clipTimestamps: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stages stages;
        try {
            stages.task()->run(ones(160000), c.options);
            ADD_FAILURE() << "no error";
        } catch (const WhisperError& error) {
            EXPECT_EQ(error.kind(), WhisperError::Kind::transcriptionFailed);
            EXPECT_TRUE(std::string(error.what()).starts_with(c.messageStart)) << error.what();
        }
        // Zero prepare calls show that the options are checked ahead of the decoder's setup, not
        // merely ahead of the first window.
        EXPECT_EQ(stages.decoder->prepareCalls, 0);
        EXPECT_TRUE(stages.mel->windows.empty());
    }
}

// A stop request does not interrupt a stage: the stage finishes and is counted, and the check
// after it throws.
TEST(TranscribeTaskTest, CancellationStopsAtTheNextCheckAfterTheRunningStage) {
    struct Case {
        const char* name;
        bool beforeRun;
        bool duringMel;
        bool duringEncoder;
        std::size_t melCalls;
        int encoderCalls;
        double audioRuns;
        double melRuns;
        double encodingRuns;
    };
    // A stop before the run still counts one audio processing run, because the first window is cut
    // and padded before the check that precedes the mel stage. A stop during the mel stage leaves
    // one mel run and no encoder call; one during the encoder leaves one encoding run and no
    // decode.
    const Case cases[] = {
        {"before the run", true, false, false, 0, 0, 1, 0, 0},
        {"during the mel stage", false, true, false, 1, 0, 1, 1, 0},
        {"during the encoder", false, false, true, 1, 1, 1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stages stages;
        std::stop_source source;
        if (c.beforeRun) source.request_stop();
        // The hook requests the stop from inside the stage, which places the request at a known
        // point without timing or a second thread.
        if (c.duringMel) stages.mel->whileRunning = [&] { source.request_stop(); };
        if (c.duringEncoder) stages.encoder->whileRunning = [&] { source.request_stop(); };
        const auto task = stages.task();
        // The audio is two windows long, so the counts of at most 1 also show that no second
        // window was begun.
        EXPECT_THROW(task->run(ones(960000), std::nullopt, {}, source.get_token()), CancellationError);
        EXPECT_EQ(stages.mel->windows.size(), c.melCalls);
        EXPECT_EQ(stages.encoder->calls, c.encoderCalls);
        EXPECT_TRUE(stages.decoder->decodeCalls.empty());
        // Timings remain readable after the exception and hold the work done up to it.
        const auto timings = task->timings();
        EXPECT_EQ(timings.totalAudioProcessingRuns, c.audioRuns);
        EXPECT_EQ(timings.totalLogmelRuns, c.melRuns);
        EXPECT_EQ(timings.totalEncodingRuns, c.encodingRuns);
    }
}

// Leftovers of one window in the decoder's cache would shift the positions of the next, so the
// inputs are reset after silent windows as well.
TEST(TranscribeTaskTest, DecoderInputsReturnToThePrefilledStateAfterEveryWindowSilentOnesToo) {
    struct Case {
        const char* name;
        std::optional<DecodingOptions> options;
        // The smaller of sampleLength + 1 and 224: a request of 100 gives 101, one of 500 gives
        // 224.
        std::int64_t maxTokenContext;
    };
    const Case cases[] = {
        {"no options", std::nullopt, 224},
        // The last step of a window marks the position after it, sampleLength.
        {"sample length of the request and one", DecodingOptions{.sampleLength = 100}, 101},
        {"default sample length", DecodingOptions{}, 224},
        {"sample length beyond the decoding context", DecodingOptions{.sampleLength = 500}, 224},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stages stages;
        // A length other than zero, so that a reset to the prefilled state can be told from a
        // reset to an empty cache.
        stages.decoder->prefilledSize = 4;
        // The first window is silent: no segment list.
        stages.seeker->seekScript = [](const DecodingResult& result, std::int64_t seek, std::int64_t size) {
            auto found = wholeWindow(result, seek, size);
            if (seek == 0) found.segments.reset();
            return found;
        };
        int discovered = 0;
        const auto task = stages.task();
        task->setSegmentDiscoveryCallback([&](const std::vector<TranscriptionSegment>&) { ++discovered; });
        // 980000 samples make windows of 480000, 480000 and 20000; the last is longer than the
        // 16000 of padding and so still runs.
        const auto result = task->run(ones(960000 + 20000), c.options);

        ASSERT_EQ(stages.decoder->decodeCalls.size(), 3u);
        for (const auto& call : stages.decoder->decodeCalls) EXPECT_EQ(call.cacheLengthAtStart, 4);
        // One reset per window, the silent first one and the last one included.
        const std::vector<std::pair<std::int64_t, std::int64_t>> resets(3, {4, c.maxTokenContext});
        EXPECT_EQ(stages.decoder->resets, resets);
        // The callback is skipped for the silent window.
        EXPECT_EQ(discovered, 2);
        EXPECT_EQ(result->segments().size(), 2u);
        // Decoding windows count those that gave segments, whereas the encoder has run for the
        // silent one too.
        EXPECT_EQ(task->timings().totalDecodingWindows, 2.0);
        EXPECT_EQ(task->timings().totalEncodingRuns, 3.0);
        // The silent window's tokens are dropped with it, so the text starts at w1.
        EXPECT_EQ(result->text(), "w1 w2");
    }
}

// A silent window is passed over without an update of its own; the next window with segments makes
// up for it.
TEST(TranscribeTaskTest, SilentWindowLeavesProgressWhereItWasUntilTheNextWindowWithSegments) {
    Stages stages;
    const auto task = stages.task();
    std::vector<std::int64_t> completedAtSeek;
    stages.seeker->seekScript = [&](const DecodingResult& result, std::int64_t seek, std::int64_t size) {
        // Read inside the seeker, so the value is the one left by earlier windows, before the
        // current one is counted.
        completedAtSeek.push_back(task->progress()->completedUnitCount());
        auto found = wholeWindow(result, seek, size);
        if (seek == 480000) found.segments.reset();
        return found;
    };
    task->run(ones(1040000), std::nullopt);
    // The third window still sees 480000 because the second was silent. Its own update then covers
    // both and ends at 1040000.
    EXPECT_EQ(completedAtSeek, (std::vector<std::int64_t>{0, 480000, 480000}));
    EXPECT_EQ(task->progress()->completedUnitCount(), 1040000);
}

// Records what the hooks see and marks every segment it hands back.
class HookedTask : public TranscribeTask {
public:
    using TranscribeTask::TranscribeTask;

    // What windowPreprocess was given. The padded length is kept beside the segment size because
    // the two differ for a short window.
    struct Seen {
        std::int64_t seek;
        std::int64_t segmentSize;
        std::int64_t paddedCount;
    };
    std::vector<Seen> preprocessed;
    std::vector<WindowSpan> postprocessed;

    void windowPreprocess(const AudioProcessorOutputType& paddedWindow, std::int64_t seek,
                          std::int64_t segmentSize) override {
        preprocessed.push_back({seek, segmentSize, paddedWindow.count()});
    }
    std::vector<TranscriptionSegment> windowPostProcess(std::int64_t seek, std::int64_t segmentSize,
                                                        std::vector<TranscriptionSegment> segments) override {
        // Kept apart from the preprocess list, so a hook that is skipped for a window shows as a
        // missing entry in its own list.
        postprocessed.push_back({seek, segmentSize});
        // The text depends on the seek, so a segment that reaches the callback or the result can
        // be traced to the window whose hook returned it.
        for (auto& segment : segments) segment.text = "window at " + std::to_string(seek);
        return segments;
    }
};

TEST(TranscribeTaskTest, HooksSeeEachWindowAndTheirSegmentsReplaceTheSeekersForTheCallbackAndTheResult) {
    Stages stages;
    const auto task = stages.task<HookedTask>();
    std::vector<std::string> discovered;
    task->setSegmentDiscoveryCallback([&](const std::vector<TranscriptionSegment>& segments) {
        for (const auto& segment : segments) discovered.push_back(segment.text);
    });
    // With steps of 300000 the windows overlap: sizes are what is left of 700000, capped at
    // 480000, hence 480000, 400000 and 100000.
    const auto result = task->run(ones(700000), DecodingOptions{.maxWindowSeek = 300000});

    ASSERT_EQ(task->preprocessed.size(), 3u);
    const std::int64_t starts[] = {0, 300000, 600000};
    const std::int64_t sizes[] = {480000, 400000, 100000};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(task->preprocessed[i].seek, starts[i]);
        EXPECT_EQ(task->preprocessed[i].segmentSize, sizes[i]);
        // The preprocess hook gets the padded samples, so even the last window with its 100000
        // samples of audio arrives as 480000.
        EXPECT_EQ(task->preprocessed[i].paddedCount, 480000);
        EXPECT_EQ(task->postprocessed[i], (WindowSpan{starts[i], sizes[i]}));
    }
    const std::vector<std::string> expected{"window at 0", "window at 300000", "window at 600000"};
    EXPECT_EQ(discovered, expected);
    std::vector<std::string> texts;
    for (const auto& segment : result->segments()) texts.push_back(segment.text);
    // The result has to carry the rewritten text as well; the seeker's own segments must not come
    // through beside it.
    EXPECT_EQ(texts, expected);
}

// Word timing replaces the seeker's segments with the returned list, less those of zero length,
// and the next window starts at the end of the last one kept.
TEST(TranscribeTaskTest, WordTimingsDropEmptySegmentsAndPushTheSeekToTheLastKeptEnd) {
    TranscriptionSegment empty;
    empty.start = 3.0f;
    empty.end = 3.0f;
    TranscriptionSegment kept;
    kept.start = 3.0f;
    kept.end = 40.5f;
    kept.tokens = {9};
    struct Case {
        const char* name;
        bool withAlignment;
        bool wordTimestamps;
        // No value stands for a window without a list, which is handled as silent; a list with
        // just an empty segment ends up with no segments as well.
        std::optional<std::vector<TranscriptionSegment>> timed;
        std::vector<WindowSpan> windows;
        std::size_t wordCalls;
        std::size_t segments;
    };
    // The kept segment ends at 40.5 s, which is 648000 samples, so the second window starts there
    // and has 52000 of 700000 left. Where nothing is kept or no word timing runs, the seek goes to
    // the window's end at 480000. Both the option and the alignment weights are needed: without
    // either one the word step is not called and the seeker's two segments stand.
    const Case cases[] = {
        {"kept segment moves the seek", true, true, std::vector{empty, kept}, {{0, 480000}, {648000, 52000}}, 2, 2},
        {"only an empty segment", true, true, std::vector{empty}, {{0, 480000}, {480000, 220000}}, 2, 0},
        {"no list back: silent window", true, true, std::nullopt, {{0, 480000}, {480000, 220000}}, 2, 0},
        {"no alignment weights", false, true, std::nullopt, {{0, 480000}, {480000, 220000}}, 0, 2},
        {"word timestamps off", true, false, std::nullopt, {{0, 480000}, {480000, 220000}}, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stages stages;
        // The start token stands at index 3 behind earlier context, which is the
        // transcriptStartRow expected below; a prompt without that context would not show whether
        // the row is looked up.
        stages.decoder->prompt = {previousToken, 7, 8, sotToken};
        stages.decoder->decodeScript = [&](const DecodeCall&, std::size_t call) {
            auto result = resultOfCall(call);
            // The presence of the weights is what counts here, as the scripted word step ignores
            // their content.
            if (c.withAlignment)
                result.cache = DecodingCache{.alignmentWeights = MultiArray({4, 2}, DataType::float16)};
            return result;
        };
        // Gives the same list for both windows. In the first case the kept segment is therefore
        // returned twice, hence two segments, and its end equals the second window's start.
        stages.seeker->wordScript = [&](const std::vector<TranscriptionSegment>&) { return c.timed; };
        const auto task = stages.task();
        const auto result = task->run(ones(700000), DecodingOptions{.wordTimestamps = c.wordTimestamps});

        EXPECT_EQ(seekerWindows(*stages.seeker), c.windows);
        ASSERT_EQ(stages.seeker->wordCalls.size(), c.wordCalls);
        for (std::size_t i = 0; i < c.wordCalls; ++i) {
            const auto& call = stages.seeker->wordCalls[i];
            EXPECT_EQ(call.seek, c.windows[i].start);
            // The last speech time handed over is the window's start in seconds: 0 for the first
            // window and 40.5 for one at 648000.
            EXPECT_FLOAT_EQ(call.lastSpeechTimestamp, static_cast<float>(c.windows[i].start) / 16000);
            EXPECT_EQ(call.transcriptStartRow, 3);
            EXPECT_EQ(call.segmentCount, 1u);
            // Nine prepended marks (13 bytes) and seventeen appended ones (31 bytes).
            EXPECT_EQ(call.prepend.size(), 13u);
            EXPECT_EQ(call.append.size(), 31u);
            EXPECT_EQ(call.prepend.front(), '"');
            EXPECT_EQ(call.append.substr(0, 3), "\"'.");
        }
        EXPECT_EQ(task->timings().totalTimestampAlignmentRuns, static_cast<double>(c.wordCalls));
        EXPECT_EQ(result->segments().size(), c.segments);
        for (const auto& segment : result->segments()) EXPECT_LT(segment.start, segment.end);
    }
}

// Runs one task twice to tell apart the values that add up over windows and runs from those that
// are set anew.
TEST(TranscribeTaskTest, TimingsAddPerStageAssignTheRestAndCarryOverBetweenRuns) {
    Stages stages;
    stages.decoder->decodeScript = [](const DecodeCall&, std::size_t call) {
        auto result = resultOfCall(call);
        // Falls by 1 with each decode, so the expected value tells which decode it came from. The
        // fractions used for the other times are powers of two and add up without rounding.
        result.timings = TranscriptionTimings{.firstTokenTime = 500.0 - static_cast<double>(call),
                                              .decodingPredictions = 0.25,
                                              .decodingFiltering = 0.125,
                                              .decodingSampling = 0.5,
                                              .decodingKvCaching = 0.0625,
                                              .decodingNonPrediction = 1.0,
                                              .totalDecodingLoops = 3,
                                              .totalKVUpdateRuns = 2};
        return result;
    };
    const auto task = stages.task(TranscriptionTimings{.pipelineStart = 1000.0, .modelLoading = 7.0});
    for (int runIndex = 1; runIndex <= 2; ++runIndex) {
        SCOPED_TRACE(runIndex);
        task->run(ones(700000), std::nullopt);
        const auto t = task->timings();
        // 700000 samples take two windows per run, so two have been decoded after the first run
        // and four after the second.
        const double windows = 2.0 * runIndex;
        // Values from before the run pass through unchanged.
        EXPECT_EQ(t.pipelineStart, 1000.0);
        EXPECT_EQ(t.modelLoading, 7.0);
        // Comes from the latest decode: 499 after the first run, 497 after the second.
        EXPECT_EQ(t.firstTokenTime, 500.0 - (windows - 1));
        EXPECT_EQ(t.totalAudioProcessingRuns, windows);
        EXPECT_EQ(t.totalLogmelRuns, windows);
        EXPECT_EQ(t.totalEncodingRuns, windows);
        EXPECT_EQ(t.totalDecodingWindows, windows);
        EXPECT_EQ(t.totalDecodingLoops, 3 * windows);
        EXPECT_EQ(t.totalKVUpdateRuns, 2 * windows);
        EXPECT_DOUBLE_EQ(t.decodingPredictions, 0.25 * windows);
        EXPECT_DOUBLE_EQ(t.decodingFiltering, 0.125 * windows);
        EXPECT_DOUBLE_EQ(t.decodingSampling, 0.5 * windows);
        EXPECT_DOUBLE_EQ(t.decodingKvCaching, 0.0625 * windows);
        EXPECT_DOUBLE_EQ(t.decodingNonPrediction, 1.0 * windows);
        EXPECT_EQ(t.totalDecodingFallbacks, 0.0);
        EXPECT_EQ(t.decodingFallback, 0.0);
        // Set, not added: 43.75 s after the second run as well.
        EXPECT_DOUBLE_EQ(t.inputAudioSeconds, 700000.0 / 16000);
        // The pipeline started (as given) long before this run; the loop is this run's alone.
        EXPECT_GT(t.fullPipeline, 1000.0);
        EXPECT_GT(t.decodingLoop, 0.0);
        // The pipeline time is measured from the given start at 1000.0 and the loop from this run,
        // so the loop has to be the shorter one.
        EXPECT_LT(t.decodingLoop, t.fullPipeline);
        EXPECT_GE(t.audioProcessing, 0.0);
        EXPECT_GE(t.decodingWindowing, 0.0);
        // Progress belongs to the run and not to the task: the second run ends at 700000 again,
        // not at 1400000.
        EXPECT_EQ(task->progress()->completedUnitCount(), 700000);
    }
}

// The level decides in both directions: debug brings the listings although the request is quiet,
// and a verbose request adds nothing at info or error level.
TEST(TranscribeTaskTest, VerboseFollowsTheEngineLogLevelNotTheRequest) {
    struct Case {
        const char* name;
        Logging::LogLevel level;
        bool requestVerbose;
        bool listings;
        bool infoLines;
    };
    const Case cases[] = {
        {"debug level, request quiet", Logging::LogLevel::debug, false, true, true},
        {"info level, request verbose", Logging::LogLevel::info, true, false, true},
        {"error level, request verbose", Logging::LogLevel::error, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stages stages;
        // Set up before the task runs, so the level under test is already in force when the task
        // reads it.
        testing::LogCapture capture(c.level);
        stages.task()->run(ones(24000), DecodingOptions{.verbose = c.requestVerbose});
        EXPECT_EQ(capture.lines("Segments for window:").size(), c.listings ? 1u : 0u);
        // 24000 samples are 1.5 s and make one window, so a listing has exactly one segment line.
        EXPECT_EQ(capture.lines("[0.00 --> 1.50] ").size(), c.listings ? 1u : 0u);
        EXPECT_EQ(capture.lines("Decoding 0.00s - 1.50s").size(), c.infoLines ? 1u : 0u);
        if (c.listings) {
            EXPECT_EQ(capture.lines("Decoding Seek: ").front(), "Decoding Seek: 0 (0.00s)");
            EXPECT_EQ(capture.lines("Decoding Window Size: ").front(), "Decoding Window Size: 24000 (1.50s)");
            EXPECT_EQ(capture.lines("Decoding seek clips: ").front(), "Decoding seek clips: [(start: 0, end: 24000)]");
            EXPECT_EQ(capture.lines("Prefill prompt: ").front(),
                      "Prefill prompt: [\"<|startoftranscript|>\", \"<|en|>\", \"<|transcribe|>\"]");
            EXPECT_EQ(capture.lines("Starting pipeline at: ").size(), 1u);
        }
    }
}

TEST(TranscribeTaskTest, ResultTextComesFromTheTokensOfAllWindowsInOrder) {
    Stages stages;
    // Changes what the second window's token decodes to, with a line break at its end to show what
    // becomes of white space between windows.
    stages.tokenizer->texts[1] = " second\n";
    const auto task = stages.task();
    std::vector<std::int64_t> windowCounts;
    task->setSegmentDiscoveryCallback([&](const std::vector<TranscriptionSegment>& segments) {
        windowCounts.push_back(static_cast<std::int64_t>(segments.size()));
    });
    const auto result = task->run(ones(1040000), std::nullopt);
    EXPECT_EQ(windowCounts, (std::vector<std::int64_t>{1, 1, 1}));
    // The line break inside the text stays, as does the space before w2; the text itself starts
    // without a space.
    EXPECT_EQ(result->text(), "w0 second\n w2");
    const auto seekCalls = stages.seeker->seekCalls;
    ASSERT_EQ(seekCalls.size(), 3u);
    for (std::size_t i = 0; i < seekCalls.size(); ++i) {
        // The seeker is told how many segments earlier windows gave, so the count goes 0, 1, 2
        // with one segment per window.
        EXPECT_EQ(seekCalls[i].allSegmentsCount, static_cast<std::int64_t>(i));
        EXPECT_EQ(seekCalls[i].timeToken, timeBegin);
        EXPECT_EQ(seekCalls[i].specialToken, specialBegin);
    }
}

// Covers both sources of the progress object: made by the task when none is given, and otherwise
// the given one.
TEST(TranscribeTaskTest, MissingProgressAndAudioProcessorAreMadeByTheTask) {
    Stages stages;
    const auto task = stages.task();
    ASSERT_NE(task->progress(), nullptr);
    task->run(ones(20000), std::nullopt);
    EXPECT_EQ(stages.mel->windows.size(), 1u);
    EXPECT_TRUE(task->progress()->isFinished());

    auto parent = platform::sys::Progress::make(10);
    // Made without a total; the task has to set it from the audio, or the child could not report a
    // finished share.
    stages.progress = platform::sys::Progress::make();
    // The child carries all 10 units of the parent, so the parent reaches 1.0 only if the task
    // updates the object it was given and not one of its own.
    parent->addChild(stages.progress, 10);
    stages.task()->run(ones(20000), std::nullopt);
    EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 1.0);
}

}  // namespace
}  // namespace sonara
