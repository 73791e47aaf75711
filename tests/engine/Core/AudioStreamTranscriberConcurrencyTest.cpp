/*
 * Runs the live transcription loop on its own thread and feeds it scripted audio and scripted
 * passes. Delivered buffers reach the transcriber as captured audio; it runs a pass once enough is
 * new, and its state changes go to the recorder. Tests wait on the recorder before they act,
 * because the state changes on other threads. A test that starts the loop must also see it end, by
 * a stop, a stop token or a failing pass, or the join would block. Others skip the loop and call
 * turn() for a single step.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "engine/Core/AudioStreamTranscriber.h"
#include "tests/engine/Core/StreamTranscriberRig.h"
#include "tests/engine/Support/LogCapture.h"

namespace sonara {
namespace {

using testing::LogCapture;
using testing::ScriptedPass;
using testing::timedSegment;
using testing::waitUntil;
using Rig = testing::StreamTranscriberRig;
using testing::RigSettings;
using State = AudioStreamTranscriber::State;
using Segments = std::vector<TranscriptionSegment>;

// One quiet buffer, then ten loud ones: 1.1 s that holds voice.
std::vector<float> spokenSecond() {
    std::vector<float> amplitudes = {0.001f};
    amplitudes.insert(amplitudes.end(), 10, 0.5f);
    return amplitudes;
}

// True once the loop records and has found too little audio to work on, so a test that has seen
// this knows the loop is up before it acts.
bool waitingForSpeech(const State& state) {
    return state.isRecording && state.currentText == AudioStreamTranscriber::waitingForSpeechText;
}

TEST(AudioStreamTranscriberConcurrencyTest, LiveCaptureTranscribesFromTheConfirmedEndUntilStopped) {
    LogCapture logs(Logging::LogLevel::info);
    // With one segment held back, a pass confirms all but its last segment: one of two in the
    // first pass and two of three in the second, which gives the totals 1 and 3 awaited below.
    Rig rig(RigSettings{.requiredSegmentsForConfirmation = 1, .useVAD = true});
    const Segments first = {timedSegment(0, 0, 1), timedSegment(1, 1, 2)};
    const Segments second = {timedSegment(1, 1, 2), timedSegment(2, 2, 3), timedSegment(3, 3, 4)};
    rig.task->script({{.segments = first}, {.segments = second}});
    std::jthread loop([&] { rig.transcriber->startStreamTranscription(); });

    ASSERT_TRUE(rig.deliver(spokenSecond()));
    // Waiting here keeps the passes apart: if the second batch came earlier, it could join the
    // first pass and change its sample count.
    ASSERT_TRUE(rig.recorder.waitFor([](const State& s) { return s.confirmedSegments.size() == 1; }));
    // The next 1.1 s: still loud against the quiet buffer, which stays the energy reference.
    ASSERT_TRUE(rig.deliver(std::vector<float>(11, 0.5f)));
    ASSERT_TRUE(rig.recorder.waitFor([](const State& s) { return s.confirmedSegments.size() == 3; }));
    rig.transcriber->stopStreamTranscription();
    loop.join();

    const auto runs = rig.task->runs();
    ASSERT_EQ(runs.size(), 2u);
    // Eleven buffers of 1600 samples make 17600. The second pass gets the whole capture again,
    // 35200 samples, and starts after the confirmed part through clipTimestamps.
    EXPECT_EQ(runs[0].sampleCount, 17600u);
    EXPECT_EQ(runs[1].sampleCount, 35200u);
    EXPECT_EQ(runs[0].options->clipTimestamps, std::vector<float>{0});
    EXPECT_EQ(runs[1].options->clipTimestamps, std::vector<float>{first[0].end});

    const auto state = rig.transcriber->state();
    EXPECT_FALSE(state.isRecording);
    // second[0] covers the same second as first[1], which was never confirmed, so that second
    // appears only once.
    EXPECT_EQ(state.confirmedSegments, (Segments{first[0], second[0], second[1]}));
    EXPECT_EQ(state.unconfirmedSegments, Segments{second[2]});
    EXPECT_EQ(state.lastConfirmedSegmentEndSeconds, second[1].end);
    EXPECT_FALSE(rig.backend->lastStream()->isOpen());
    // One energy value for each of the 22 delivered buffers. The wait lets the last report reach
    // the state before the two lists are compared.
    ASSERT_TRUE(rig.recorder.waitFor([&](const State& s) { return s.bufferEnergy.size() == 22; }));
    EXPECT_EQ(rig.transcriber->state().bufferEnergy, rig.processor->relativeEnergy());
    EXPECT_EQ(logs.lines("Realtime transcription has started").size(), 1u);
    EXPECT_EQ(logs.lines("Realtime transcription has ended").size(), 1u);
}

TEST(AudioStreamTranscriberConcurrencyTest, StartWhileRecordingReturnsAtOnce) {
    Rig rig;
    std::jthread loop([&] { rig.transcriber->startStreamTranscription(); });
    ASSERT_TRUE(rig.recorder.waitFor(waitingForSpeech));
    // Taken while the loop waits, so a second start that touched the state would raise this
    // number.
    const auto changes = rig.recorder.changes().size();

    // Runs on the test's own thread: without the early return it would enter the loop, and the
    // stop below would never be reached.
    rig.transcriber->startStreamTranscription();

    EXPECT_EQ(*rig.permissionRequests, 1);
    EXPECT_EQ(rig.backend->streams().size(), 1u);
    EXPECT_EQ(rig.recorder.changes().size(), changes);
    rig.transcriber->stopStreamTranscription();
    loop.join();
    EXPECT_FALSE(rig.transcriber->state().isRecording);
    EXPECT_FALSE(rig.backend->lastStream()->isOpen());
}

TEST(AudioStreamTranscriberConcurrencyTest, EndingsOtherThanStopCloseCaptureAndClearTheFlag) {
    struct Case {
        const char* name;
        bool failPass;     // the pass throws
        bool requestStop;  // the caller's stop token ends a wait
        const char* errorLine;
    };
    const std::vector<Case> cases = {
        {"a failing pass", true, false, "Error: scripted failure"},
        {"a cancelled wait", false, true, "Error: CancellationError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs(Logging::LogLevel::info);
        Rig rig;
        if (c.failPass) rig.task->script({{.failure = "scripted failure"}});
        // The jthread hands its own stop token to the callable, so request_stop below reaches the
        // wait inside the transcriber.
        std::jthread loop([&](std::stop_token stop) { rig.transcriber->startStreamTranscription(stop); });
        ASSERT_TRUE(rig.recorder.waitFor(waitingForSpeech));
        if (c.failPass) {
            // Eleven buffers are 1.1 s, more than the one second of new audio that a pass needs;
            // the pass then throws the scripted failure.
            ASSERT_TRUE(rig.deliver(std::vector<float>(11, 0.1f)));
        }
        if (c.requestStop) loop.request_stop();
        loop.join();  // the start returns normally

        // The error is logged exactly once and goes no further. If it escaped the thread's
        // function, the whole test program would terminate.
        EXPECT_EQ(logs.lines("Error: "), std::vector<std::string>{c.errorLine});
        EXPECT_FALSE(rig.transcriber->state().isRecording);
        EXPECT_FALSE(rig.backend->lastStream()->isOpen());
        EXPECT_EQ(rig.task->runs().size(), c.failPass ? 1u : 0u);
    }
}

TEST(AudioStreamTranscriberConcurrencyTest, EachCapturedBlockReportsTheEnergyOnce) {
    Rig rig(RigSettings{.useVAD = true});
    std::jthread loop([&] { rig.transcriber->startStreamTranscription(); });
    const std::vector<float> amplitudes = {0.01f, 0.2f, 0.05f, 0.4f, 0.1f};
    for (std::size_t i = 0; i < amplitudes.size(); ++i) {
        ASSERT_TRUE(rig.deliver({amplitudes[i]}));
        // The next buffer is sent only after the energy of this one has been seen, so two blocks
        // cannot share a report.
        ASSERT_TRUE(rig.recorder.waitFor([&](const State& s) { return s.bufferEnergy.size() == i + 1; }));
    }
    rig.transcriber->stopStreamTranscription();
    loop.join();

    const auto energies = rig.processor->relativeEnergy();
    std::size_t reports = 0;
    for (const auto& change : rig.recorder.changes()) {
        // Changes to other fields leave the energy as it was and are not counted.
        if (change.before.bufferEnergy == change.after.bufferEnergy) continue;
        ++reports;
        const auto& seen = change.after.bufferEnergy;
        // Each report must be a prefix of the final energies. The size check comes first because
        // std::equal takes its length from seen and could otherwise read past the end of energies.
        ASSERT_LE(seen.size(), energies.size());
        EXPECT_TRUE(std::equal(seen.begin(), seen.end(), energies.begin()));
    }
    EXPECT_EQ(reports, amplitudes.size());
}

TEST(AudioStreamTranscriberConcurrencyTest, ProgressReportsKeepEarlierWindowsAndNoteFallbacks) {
    struct Report {
        std::string text;
        double fallbacks;
    };
    struct Case {
        const char* name;
        std::vector<Report> reports;
        std::vector<std::string> unconfirmedText;
        std::size_t fallbackLines;
    };
    // A shorter text with an unchanged fallback count means a new window, and the old text is
    // kept: "Next" has 4 characters against 11. With a higher count the change is only logged.
    // "Привет" has 6 characters in 12 bytes, so comparing bytes would get both of the last rows
    // wrong.
    const std::vector<Case> cases = {
        {"a shorter text with the same count starts a new window",
         {{"Hello", 0}, {"Hello world", 0}, {"Next", 0}},
         {"Hello world"},
         0},
        {"a shorter text after a fallback is logged instead", {{"Hello world", 0}, {"He", 1}}, {}, 1},
        {"characters are compared, not bytes", {{"Привет", 0}, {"Hello!", 0}}, {}, 0},
        {"fewer characters in more bytes is shorter", {{"Hello!!", 0}, {"Привет", 0}}, {"Hello!!"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs(Logging::LogLevel::info);
        Rig rig;
        ScriptedPass pass;
        for (const auto& report : c.reports) {
            TranscriptionProgress progress;
            progress.text = report.text;
            progress.timings.totalDecodingFallbacks = report.fallbacks;
            pass.reports.push_back(progress);
        }
        rig.task->script({pass});
        const auto& last = c.reports.back();
        std::optional<State> duringPass;
        // The reports reach the state on the transcriber's worker while the pass still runs.
        rig.task->duringRun = [&] {
            // Waits for the text and the count of the last report, since a single read could still
            // see an earlier one. If the wait fails, duringPass stays empty and the test stops
            // before using it.
            if (rig.recorder.waitFor([&](const State& s) {
                    return s.currentText == last.text &&
                           s.currentFallbacks == static_cast<std::int64_t>(last.fallbacks);
                })) {
                duringPass = rig.transcriber->state();
            }
        };
        rig.capture(16160);
        rig.transcriber->turn();

        ASSERT_TRUE(duringPass.has_value());
        EXPECT_EQ(duringPass->unconfirmedText, c.unconfirmedText);
        EXPECT_EQ(logs.lines("Fallback occured: ").size(), c.fallbackLines);
        if (c.fallbackLines > 0) {
            EXPECT_EQ(logs.lines("Fallback occured: ").front(),
                      "Fallback occured: " + std::to_string(static_cast<std::int64_t>(last.fallbacks)));
        }
        // The pass's end clears the texts of the windows.
        const auto after = rig.transcriber->state();
        EXPECT_TRUE(after.unconfirmedText.empty());
        EXPECT_TRUE(after.currentText.empty());
    }
}

TEST(AudioStreamTranscriberConcurrencyTest, TheDecoderHearsStopRequestsForThePassOptions) {
    // The stricter log-probability threshold of the transcriber's options, not the default one, decides.
    Rig rig(RigSettings{
        .decodingOptions = DecodingOptions{.compressionRatioThreshold = std::nullopt, .logProbThreshold = -0.5f}});
    ScriptedPass pass;
    // -0.7 is under the threshold of -0.5 and asks the decoder to stop, which is the answer false;
    // -0.2 is above it and gives no answer.
    for (const float avgLogprob : {-0.7f, -0.2f}) {
        TranscriptionProgress progress;
        // Eighty tokens exceed the check window of 60, so a compression check would look at them
        // if its threshold were set.
        progress.tokens = std::vector<std::int64_t>(80, 50257);  // repetitive, but no compression threshold
        progress.avgLogprob = avgLogprob;
        pass.reports.push_back(progress);
    }
    rig.task->script({pass});
    rig.capture(16160);
    rig.transcriber->turn();

    const auto runs = rig.task->runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].answers, (std::vector<std::optional<bool>>{false, std::nullopt}));
    for (std::size_t i = 0; i < pass.reports.size(); ++i) {
        EXPECT_EQ(runs[0].answers[i], AudioStreamTranscriber::shouldStopEarly(pass.reports[i], *runs[0].options, 60));
    }
}

TEST(AudioStreamTranscriberConcurrencyTest, TheStateCallbackMayStopTheTranscriberFromInside) {
    Rig rig;
    std::atomic<int> stops = 0;
    rig.recorder.onChange = [&](const State& state) {
        // The count rises only for a waiting state, and only the first one stops the loop. It is
        // atomic because the callback can run on a thread other than the test's.
        if (waitingForSpeech(state) && stops.fetch_add(1) == 0) {
            // This call and the stop below would deadlock if the callback ran while the
            // transcriber held a non-recursive lock that they need.
            const auto seen = rig.transcriber->state();  // reading back in is allowed too
            EXPECT_EQ(seen.currentText, state.currentText);
            rig.transcriber->stopStreamTranscription();
        }
    };
    std::jthread loop([&] { rig.transcriber->startStreamTranscription(); });
    loop.join();
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(rig.transcriber->state().isRecording);
    EXPECT_FALSE(rig.backend->lastStream()->isOpen());
}

}  // namespace
}  // namespace sonara
