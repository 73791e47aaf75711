/*
 * Drives the transcriber one step at a time: a test captures some samples, calls turn(), and
 * compares the state, the reported changes and what the scripted task received. A turn either
 * waits or runs a pass, and a pass moves lastBufferSize up to the size of the capture, from which
 * the next turn counts new audio. A pass confirms its segments except for a set number at the end,
 * and the next pass starts from the last confirmed end. Further tests cover the early-stop rule,
 * starts that fail and the constructor's argument checks.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/Core/AudioStreamTranscriber.h"
#include "engine/Utilities/CompressionRatio.h"
#include "engine/Utilities/WhisperError.h"
#include "tests/engine/Core/StreamTranscriberRig.h"
#include "tests/engine/Support/LogCapture.h"

namespace sonara {
namespace {

using testing::LogCapture;
using testing::ScriptedCaptureBackend;
using testing::ScriptedPass;
using testing::ScriptedTranscribeTask;
using testing::timedSegment;
using Rig = testing::StreamTranscriberRig;
using testing::RigSettings;
using State = AudioStreamTranscriber::State;
using Segments = std::vector<TranscriptionSegment>;

TEST(AudioStreamTranscriberTest, PassStartsOnlyAfterMoreThanOneSecondOfNewAudio) {
    struct Case {
        const char* name;
        std::vector<std::size_t> captures;  // samples captured before each turn
        std::size_t passes;
        std::int64_t lastBufferSize;
    };
    // New audio is the capture minus lastBufferSize, and it must exceed 16000 samples. After a
    // pass at 16160, another 16000 are still not enough, while 16001 bring the capture to 32161
    // and run a second pass.
    const std::vector<Case> cases = {
        {"0.9 s waits", {14400}, 0, 0},
        {"1.0 s waits", {16000}, 0, 0},
        {"1.01 s transcribes", {16160}, 1, 16160},
        {"waiting audio adds up", {14400, 1760}, 1, 16160},
        {"a second after the last pass waits", {16160, 16000}, 1, 16160},
        {"one sample more transcribes again", {16160, 16001}, 2, 32161},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        bool lastTurnPassed = false;
        for (const auto count : c.captures) {
            rig.capture(count);
            const auto before = rig.task->runs().size();
            rig.transcriber->turn();
            // Compares the run count around each turn, because the text expected below depends on
            // what the last turn did and not on the total.
            lastTurnPassed = rig.task->runs().size() > before;
        }
        const auto runs = rig.task->runs();
        ASSERT_EQ(runs.size(), c.passes);
        const auto state = rig.transcriber->state();
        EXPECT_EQ(state.lastBufferSize, c.lastBufferSize);
        if (!runs.empty()) {
            // The mark must equal the number of samples the pass was given; a larger mark would
            // make the next turn count too little new audio.
            EXPECT_EQ(runs.back().sampleCount, static_cast<std::size_t>(c.lastBufferSize));
        }
        // Only a pass copies the capture; a wait only measures it.
        EXPECT_EQ(rig.processor->copies.load(), static_cast<int>(c.passes));
        // A wait leaves the waiting text; a pass clears it.
        EXPECT_EQ(state.currentText, lastTurnPassed ? "" : std::string(AudioStreamTranscriber::waitingForSpeechText));
    }
}

TEST(AudioStreamTranscriberTest, WaitingSetsTheTextOnlyWhenItIsEmpty) {
    Rig rig;
    rig.capture(1600);
    rig.transcriber->turn();
    rig.transcriber->turn();
    const auto changes = rig.recorder.changes();
    // Two waiting turns give one change: the second finds the text already set and assigns
    // nothing, so the callback is not called again for it.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].before, State());
    EXPECT_EQ(changes[0].after.currentText, AudioStreamTranscriber::waitingForSpeechText);
}

TEST(AudioStreamTranscriberTest, VoiceDetectionDecidesOverTheNewAudio) {
    struct Case {
        const char* name;
        bool useVAD;
        float silenceThreshold;
        float leadAmplitude;  // one buffer before ten at 0.5
        std::size_t passes;
    };
    // Energy is judged against the quieter audio before it, not by its absolute level: the same
    // ten buffers at 0.5 count as voice after 0.001 but not after another 0.5. The third row
    // raises only the threshold, and the last switches detection off for the audio that the first
    // row rejects.
    const std::vector<Case> cases = {
        {"a steady level holds no voice", true, 0.3f, 0.5f, 0},
        {"loud after quiet is voice", true, 0.3f, 0.001f, 1},
        {"a threshold above the loud level", true, 0.95f, 0.001f, 0},
        {"without detection silence is transcribed", false, 0.3f, 0.5f, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        Rig rig(RigSettings{.useVAD = c.useVAD, .silenceThreshold = c.silenceThreshold});
        rig.capture(1600, c.leadAmplitude);
        // 1600 + 16000 = 17600 samples, above the one-second limit, so only voice detection can
        // hold the pass back.
        rig.capture(16000, 0.5f);
        rig.transcriber->turn();
        EXPECT_EQ(rig.task->runs().size(), c.passes);
        // passes is 0 or 1 here, so this expects one log line when the audio is skipped and none
        // when it is transcribed.
        EXPECT_EQ(logs.lines("No voice detected, skipping transcribe").size(), 1 - c.passes);
        // A skip leaves the mark at 0: audio is marked as used only by a pass.
        EXPECT_EQ(rig.transcriber->state().lastBufferSize, c.passes == 1 ? 17600 : 0);
    }
}

TEST(AudioStreamTranscriberTest, PassesConfirmAllButTheNewestSegments) {
    const auto a = timedSegment(0, 0, 5);
    const auto b = timedSegment(1, 3, 2);  // ends before the one it follows
    struct Case {
        const char* name;
        std::int64_t required;
        std::vector<Segments> passes;
        Segments confirmed;
        Segments unconfirmed;
        float lastConfirmedEnd;
    };
    const Segments five = {timedSegment(0, 0, 1), timedSegment(1, 1, 2), timedSegment(2, 2, 3), timedSegment(3, 3, 4),
                           timedSegment(4, 4, 5)};
    // With 2 required, three of five are confirmed and the end becomes 3. In the fourth row,
    // segments 7 and 8 end at 2, no later than the confirmed end, so they are dropped. In the last
    // row the run a, b leaves the end at 2; the next run, a alone, ends at 5 and moves the end,
    // but it is already held and is not added again.
    const std::vector<Case> cases = {
        // clang-format off
        {"two of five stay unconfirmed", 2, {five}, Segments(five.begin(), five.begin() + 3),
         Segments(five.begin() + 3, five.end()), 3},
        {"two of two stay unconfirmed", 2, {Segments(five.begin(), five.begin() + 2)}, {},
         Segments(five.begin(), five.begin() + 2), 0},
        {"none required confirms all", 0, {five}, five, {}, 5},
        {"a later pass ending no later only replaces the unconfirmed",
         1,
         {{five[0], five[1], five[2]}, {timedSegment(7, 0, 1.5f), timedSegment(8, 1.5f, 2), timedSegment(9, 2, 4)}},
         {five[0], five[1]},
         {timedSegment(9, 2, 4)},
         2},
        {"a new run is appended", 1, {{five[0], five[1]}, {five[1], five[2], five[3]}}, {five[0], five[1], five[2]},
         {five[3]}, 3},
        // clang-format on
        {"a run already held is not appended again", 1, {{a, b, five[4]}, {a, five[3]}}, {a, b}, {five[3]}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(RigSettings{.requiredSegmentsForConfirmation = c.required});
        std::vector<ScriptedPass> script;
        for (const auto& segments : c.passes) script.push_back({.segments = segments});
        rig.task->script(script);
        std::vector<float> endsBeforePass;
        for (std::size_t i = 0; i < c.passes.size(); ++i) {
            // Read before the turn, because the pass moves this end after its own options have
            // been built from it.
            endsBeforePass.push_back(rig.transcriber->state().lastConfirmedSegmentEndSeconds);
            // Each round adds 1.01 s, just enough for every turn to run a pass.
            rig.capture(16160);
            rig.transcriber->turn();
        }
        const auto runs = rig.task->runs();
        ASSERT_EQ(runs.size(), c.passes.size());
        for (std::size_t i = 0; i < runs.size(); ++i) {
            // Every pass decodes from the end of the last confirmed segment.
            ASSERT_TRUE(runs[i].options.has_value());
            EXPECT_EQ(runs[i].options->clipTimestamps, std::vector<float>{endsBeforePass[i]});
        }
        const auto state = rig.transcriber->state();
        EXPECT_EQ(state.confirmedSegments, c.confirmed);
        EXPECT_EQ(state.unconfirmedSegments, c.unconfirmed);
        EXPECT_EQ(state.lastConfirmedSegmentEndSeconds, c.lastConfirmedEnd);
    }
}

// The callback sees each assignment, so their number and order are part of the behaviour. An
// assignment is reported even when the value stays the same: both texts are already empty here,
// yet clearing them gives two changes.
TEST(AudioStreamTranscriberTest, OnePassReportsEachAssignmentOnce) {
    // Confirmed with R = 1: the first two, whose run ends at 2 although the first ends at 5.
    const Segments prior = {timedSegment(0, 0, 5), timedSegment(1, 3, 2), timedSegment(5, 5, 6)};
    const Segments fresh = {timedSegment(2, 0, 1), timedSegment(3, 1, 2), timedSegment(4, 2, 3)};
    using Step = std::function<void(State&)>;
    struct Case {
        const char* name;
        std::vector<Segments> before;  // passes run before the one observed
        Segments segments;
        std::vector<Step> steps;  // the observed pass's assignments, in order
    };
    // Each capture adds 16160 samples, so the observed pass moves the mark by that amount whether
    // or not passes ran before it.
    const Step bufferSize = [](State& s) { s.lastBufferSize += 16160; };
    const Step text = [](State& s) { s.currentText.clear(); };
    const Step texts = [](State& s) { s.unconfirmedText.clear(); };
    // After prior the confirmed end is 2. The run from fresh also ends at 2, which is not later,
    // so neither the end nor the confirmed segments are assigned. The run of prior[0] alone ends
    // at 5 and moves the end, but it is already held, which saves one assignment against the first
    // row.
    const std::vector<Case> cases = {
        {"new end and new run: six",
         {},
         fresh,
         {bufferSize, text, texts, [](State& s) { s.lastConfirmedSegmentEndSeconds = 2; },
          [&](State& s) {
              s.confirmedSegments = {fresh[0], fresh[1]};
          },
          [&](State& s) { s.unconfirmedSegments = {fresh[2]}; }}},
        {"new end, run already held: five",
         {prior},
         {prior[0], fresh[2]},
         {bufferSize, text, texts, [](State& s) { s.lastConfirmedSegmentEndSeconds = 5; },
          [&](State& s) { s.unconfirmedSegments = {fresh[2]}; }}},
        {"no new end: four",
         {prior},
         fresh,
         {bufferSize, text, texts, [&](State& s) { s.unconfirmedSegments = {fresh[2]}; }}},
        {"too few to confirm: four",
         {},
         {fresh[0]},
         {bufferSize, text, texts, [&](State& s) { s.unconfirmedSegments = {fresh[0]}; }}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(RigSettings{.requiredSegmentsForConfirmation = 1});
        std::vector<ScriptedPass> script;
        for (const auto& segments : c.before) script.push_back({.segments = segments});
        script.push_back({.segments = c.segments});
        rig.task->script(script);
        for (std::size_t i = 0; i < c.before.size(); ++i) {
            rig.capture(16160);
            rig.transcriber->turn();
        }
        rig.capture(16160);
        auto expected = rig.transcriber->state();
        // The starting state is read after the capture, and the changes from earlier passes are
        // dropped, so only the observed turn is compared.
        rig.recorder.clear();
        rig.transcriber->turn();

        const auto changes = rig.recorder.changes();
        ASSERT_EQ(changes.size(), c.steps.size());
        for (std::size_t i = 0; i < changes.size(); ++i) {
            SCOPED_TRACE("assignment " + std::to_string(i));
            // expected walks along with the changes: it must equal the state before the step,
            // takes the step, and must equal the state after it. An assignment that touched a
            // second field would fail here.
            EXPECT_EQ(changes[i].before, expected);
            c.steps[i](expected);
            EXPECT_EQ(changes[i].after, expected);
        }
    }
}

// The answer false tells the decoder to stop, and an empty one lets it go on. Compression is
// looked at only when there are more tokens than the window holds, and then only over the newest
// window, so a long text is judged by its latest part. The log-probability check stands apart from
// it.
TEST(AudioStreamTranscriberTest, ShouldStopEarlyChecksTheNewestWindowAndTheLogProbability) {
    const std::vector<std::int64_t> repeated(11, 50257);
    std::vector<std::int64_t> varied;
    // Steps of 7919 keep the ids distinct, which leaves little repetition to compress.
    for (std::int64_t i = 0; i < 11; ++i) varied.push_back(1000 + 7919 * i);
    // The premises the table rests on: ten repeated ids compress well, ten varied ones do not.
    const float threshold = 2.4f;
    ASSERT_GT(compressionRatio(std::span(repeated).last(10)), threshold);
    ASSERT_LT(compressionRatio(std::span(varied).last(10)), threshold);
    // One id of the other kind before ten makes eleven tokens, enough for the check to run. The
    // first one falls outside the window of ten and must not sway the result.
    std::vector<std::int64_t> variedThenRepeated = {varied[0]};
    variedThenRepeated.insert(variedThenRepeated.end(), repeated.begin(), repeated.end() - 1);
    std::vector<std::int64_t> repeatedThenVaried = {repeated[0]};
    repeatedThenVaried.insert(repeatedThenVaried.end(), varied.begin(), varied.end() - 1);

    struct Case {
        const char* name;
        std::vector<std::int64_t> tokens;
        std::optional<float> avgLogprob;
        std::optional<float> compressionRatioThreshold;
        std::optional<float> logProbThreshold;
        std::optional<bool> expected;
    };
    // The log-probability must be strictly under its threshold: against -1, a value of -1.5 stops
    // and -1.0 goes on. An empty threshold turns its check off, even at -9, and so does a missing
    // value.
    const std::vector<Case> cases = {
        // clang-format off
        {"ten tokens in a window of ten are not checked", {repeated.begin(), repeated.end() - 1}, {}, threshold, -1, {}},
        // clang-format on
        {"eleven repeated tokens stop", repeated, {}, threshold, -1, false},
        {"only the newest ten count: repeated", variedThenRepeated, {}, threshold, -1, false},
        {"only the newest ten count: varied", repeatedThenVaried, {}, threshold, -1, {}},
        {"no compression threshold, no check", repeated, {}, {}, -1, {}},
        {"log-probability under its threshold stops", varied, -1.5f, threshold, -1, false},
        {"log-probability at its threshold goes on", varied, -1.0f, threshold, -1, {}},
        {"no log-probability threshold, no check", varied, -9.0f, threshold, {}, {}},
        {"no log-probability reported, no check", varied, {}, threshold, -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TranscriptionProgress progress{.tokens = c.tokens, .avgLogprob = c.avgLogprob};
        const DecodingOptions options{.compressionRatioThreshold = c.compressionRatioThreshold,
                                      .logProbThreshold = c.logProbThreshold};
        EXPECT_EQ(AudioStreamTranscriber::shouldStopEarly(progress, options, 10), c.expected);
    }
}

TEST(AudioStreamTranscriberTest, RefusedStartsLeaveRecordingOff) {
    struct Case {
        const char* name;
        bool defaultInput;
        int openFailure;
        int startFailure;
        WhisperError::Kind kind;
        // Access is checked before the flag is raised, so a refusal reports no change. When
        // opening or starting the input fails, the flag is already up and must be taken back:
        // true, then false.
        std::vector<bool> reportedFlags;  // isRecording after each reported assignment
        const char* logLine;
    };
    const std::vector<Case> cases = {
        // clang-format off
        {"no microphone access", false, 0, 0, WhisperError::Kind::microphoneUnavailable, {},
         "Microphone access was not granted."},
        // clang-format on
        {"input cannot open", true, -9999, 0, WhisperError::Kind::microphoneUnavailable, {true, false}, nullptr},
        {"input cannot start", true, 0, -9998, WhisperError::Kind::microphoneUnavailable, {true, false}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        Rig rig(RigSettings{.defaultInput = c.defaultInput});
        // Zero lets the call succeed; the negative values make the backend fail at that step.
        rig.backend->openFailureStatus = c.openFailure;
        rig.backend->startFailureStatus = c.startFailure;
        try {
            rig.transcriber->startStreamTranscription();
            ADD_FAILURE() << "the start did not fail";
        } catch (const WhisperError& error) {
            EXPECT_EQ(error.kind(), c.kind);
        }
        std::vector<bool> flags;
        for (const auto& change : rig.recorder.changes()) flags.push_back(change.after.isRecording);
        EXPECT_EQ(flags, c.reportedFlags);
        EXPECT_FALSE(rig.transcriber->state().isRecording);
        // Zero also in the row where the open succeeds and the start fails, so the failed start
        // does not leave its stream open.
        EXPECT_EQ(rig.backend->openCount(), 0);
        // Rows with a null logLine leave open what is logged for them.
        if (c.logLine) {
            EXPECT_EQ(logs.lines(c.logLine).size(), 1u);
        }
        // This line marks a capture that is running, so a refused start must not write it.
        EXPECT_TRUE(logs.lines("Realtime transcription has started").empty());
    }
}

TEST(AudioStreamTranscriberTest, NegativeCountsAreRefused) {
    struct Case {
        const char* name;
        std::int64_t required;
        std::int64_t window;
        bool refused;
    };
    // Zero is the lowest count allowed. As a confirmation count it holds no segment back, while -1
    // cannot be a number of segments or tokens.
    const std::vector<Case> cases = {
        {"negative confirmation count", -1, 60, true},
        {"negative check window", 2, -1, true},
        {"zero counts", 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The task and the transcriber are given the same processor, as both work on one capture.
        auto processor = std::make_shared<AudioProcessor>(std::make_shared<ScriptedCaptureBackend>());
        auto task = std::make_shared<ScriptedTranscribeTask>(processor);
        // The lambda delays the construction until the assertion runs it. The object is destroyed
        // at once and never started, so only the constructor can throw here.
        const auto make = [&] { AudioStreamTranscriber made(task, processor, {}, c.required, 0.3f, c.window); };
        if (c.refused) {
            EXPECT_THROW(make(), std::invalid_argument);
        } else {
            EXPECT_NO_THROW(make());
        }
    }
}

}  // namespace
}  // namespace sonara
