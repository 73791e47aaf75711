/*
 * Drives AudioProcessor's recording path on one thread: buffers go in through processBuffer() or
 * through a scripted capture stream, and samples, energy records, callbacks and log lines are
 * checked afterwards. The scripted stream runs the processor's handler inside deliver(), so
 * results can be read as soon as it returns. Tests that need exact sample values use device 3,
 * whose 16 kHz rate bypasses the resampler. The later tests follow the life of a stream through
 * start, pause, resume, stop, failure and destruction, and check which state survives each step.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "engine/Core/Audio/AudioProcessor.h"
#include "engine/Utilities/WhisperError.h"
#include "tests/engine/Core/Audio/ScriptedCaptureBackend.h"
#include "tests/engine/Support/LogCapture.h"

namespace sonara {
namespace {

using platform::audio::AudioConverter;
using platform::audio::AudioFormat;
using platform::audio::PcmBuffer;
using testing::LogCapture;
using testing::ScriptedCaptureBackend;
using testing::scriptedBuffer;

// +a, -a, +a, ...: root mean square, largest and smallest magnitude are all a.
std::vector<float> square(std::size_t count, float amplitude) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = i % 2 == 0 ? amplitude : -amplitude;
    return samples;
}

// The phase is computed from the absolute position from + i, so pieces made with successive
// offsets join into one unbroken wave. The peak is 0.5.
std::vector<float> sine(std::size_t from, std::size_t count, double rate, double frequency = 440) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<float>(
            0.5 * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(from + i) / rate));
    }
    return samples;
}

// A backend with a 48 kHz mono default microphone, a 44.1 kHz stereo line input, a 16 kHz stereo
// headset and an output-only device.
std::shared_ptr<ScriptedCaptureBackend> makeBackend() {
    auto backend = std::make_shared<ScriptedCaptureBackend>();
    backend->devices = {{1, "Mic", 1, 48000},
                        {2, "Line", 2, 44100},
                        {3, "Headset", 2, 16000},
                        {4, "Speakers", 0, 48000}};
    backend->defaultDevice = 1;
    return backend;
}

// Collects what the callback receives.
struct Received {
    std::vector<std::vector<float>> buffers;
    AudioProcessing::AudioBufferCallback callback() {
        // The returned function holds a pointer to this object, so the object must stay in place
        // for as long as the processor may call it. Samples are copied, since the argument is only
        // a reference.
        return [this](const std::vector<float>& samples) { buffers.push_back(samples); };
    }
};

TEST(AudioProcessorCaptureTest, EnergyReferenceSpansTheLastTwentyRecordsWhateverTheWindow) {
    // One quiet buffer, twenty at 0.1, then 0.01, 1.0 and 0.1: the reference is the smallest rms of
    // the last twenty records, so the quiet one counts for exactly twenty more buffers.
    std::vector<float> amplitudes = {0.001f};
    for (int i = 0; i < 20; ++i) amplitudes.push_back(0.1f);
    amplitudes.insert(amplitudes.end(), {0.01f, 1.0f, 0.1f});
    std::vector<float> expected = {0.0f};                          // no earlier record: the quotient is undefined
    for (int i = 0; i < 20; ++i) expected.push_back(2.0f / 3.0f);  // -20 dB over a -60 dB reference
    // The relative value is (level - reference) / (0 - reference), limited to 0 to 1. At -20 dB
    // over -60 this is 40 / 60 = 2/3. At -40 over -20 it would be -1, so it becomes 0. A level of
    // 0 dB gives 1, and -20 over -40 gives 20 / 40 = 0.5.
    expected.insert(expected.end(), {0.0f, 1.0f, 0.5f});           // -40 over -20; 0 and -20 over -40

    // Both windows must give the same records. If a window of 5 shortened the reference, the quiet
    // buffer would drop out by record 6, whose level would then equal its reference and give 0
    // instead of 2/3.
    for (const std::int64_t window : {20, 5}) {
        SCOPED_TRACE("window " + std::to_string(window));
        AudioProcessor processor(makeBackend());
        processor.setRelativeEnergyWindow(window);
        for (const float amplitude : amplitudes) processor.processBuffer(square(1600, amplitude));
        const auto records = processor.audioEnergy();
        ASSERT_EQ(records.size(), amplitudes.size());
        const auto relative = processor.relativeEnergy();
        for (std::size_t i = 0; i < records.size(); ++i) {
            SCOPED_TRACE("record " + std::to_string(i));
            EXPECT_NEAR(records[i].rel, expected[i], 1e-5f);
            EXPECT_EQ(relative[i], records[i].rel);
            // The average goes through a sum of squares and a root, so it gets a tolerance. The
            // largest and smallest magnitudes are sample values taken as they are and must match
            // exactly.
            EXPECT_NEAR(records[i].avg, amplitudes[i], 1e-6f);
            EXPECT_EQ(records[i].max, amplitudes[i]);
            EXPECT_EQ(records[i].min, amplitudes[i]);
        }
        EXPECT_EQ(processor.audioSamples().size(), amplitudes.size() * 1600);
    }
}

TEST(AudioProcessorCaptureTest, SuppressedInputIsRecordedAndPassedOnAsZeros) {
    auto backend = makeBackend();
    AudioProcessor processor(backend);
    Received received;
    processor.startRecordingLive(3u, received.callback());
    const auto stream = backend->lastStream();
    const AudioFormat format{16000, 2, false};
    ASSERT_TRUE(stream->deliver(*scriptedBuffer(format, square(1600, 0.5f))));
    // Switched while capture is running: the buffer already recorded keeps its sound, and the next
    // one is silenced. The stream stays open and goes on accepting buffers.
    processor.setInputSuppressed(true);
    EXPECT_TRUE(processor.isInputSuppressed());
    ASSERT_TRUE(stream->deliver(*scriptedBuffer(format, square(1600, 0.5f))));

    const auto samples = processor.audioSamples();
    ASSERT_EQ(samples.size(), 3200u);
    // Suppressed input still takes up its 1600 samples, so positions in the recording keep
    // matching elapsed time.
    EXPECT_EQ(std::vector<float>(samples.begin() + 1600, samples.end()), std::vector<float>(1600, 0.0f));
    ASSERT_EQ(received.buffers.size(), 2u);
    EXPECT_EQ(received.buffers[1], std::vector<float>(1600, 0.0f));
    // Silence has no finite decibel level, yet the record must hold plain zeros, with no infinity
    // or NaN in the relative value.
    EXPECT_EQ(processor.audioEnergy().back(), (AudioProcessor::EnergyRecord{0, 0, 0, 0}));
}

TEST(AudioProcessorCaptureTest, SizeLineIsLoggedAtExactMultiplesOfThePeriodOnly) {
    struct Case {
        std::size_t bufferSize;
        int buffers;
        std::int64_t window;
        std::vector<std::size_t> loggedSizes;
    };
    // The period is 1600 samples per unit of the window: 20 gives 32000 and 5 gives 8000. The
    // total must land exactly on a multiple. With buffers of 3000 the first hit is buffer 32, at
    // 96000, and the run ends at 99000.
    const std::vector<Case> cases = {
        {1600, 40, 20, {32000, 64000}},
        {3000, 33, 20, {96000}},  // 33000, 63000 jump over 32000 and 64000
        {1600, 10, 5, {8000, 16000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bufferSize) + " x " + std::to_string(c.buffers));
        AudioProcessor processor(makeBackend());
        processor.setRelativeEnergyWindow(c.window);
        LogCapture log(Logging::LogLevel::debug);
        // With a constant amplitude the relative energy stays 0: the first buffer has no reference
        // and later ones equal theirs. That is why the expected line can end in the same four
        // numbers for every case.
        for (int i = 0; i < c.buffers; ++i) processor.processBuffer(square(c.bufferSize, 0.5f));
        std::vector<std::string> expected;
        for (const auto size : c.loggedSizes) {
            expected.push_back("Current audio size: " + std::to_string(size) + " samples, most recent buffer: " +
                               std::to_string(c.bufferSize) + " samples, most recent energy: (0.0, 0.5, 0.5, 0.5)");
        }
        // Comparing the whole list also proves that nothing else is logged at debug level or above
        // while buffers are processed.
        EXPECT_EQ(log.lines(), expected);
    }
}

TEST(AudioProcessorCaptureTest, PurgeKeepsTheNewestSamplesAndEveryEnergyRecord) {
    struct Case {
        std::int64_t keepingLast;
        std::vector<float> expected;
    };
    // Counts at or above the ten recorded samples keep everything, and 0 empties the recording. A
    // negative count is ignored, not treated as 0.
    const std::vector<Case> cases = {
        {3, {7, 8, 9}}, {10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}, {25, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {0, {}},        {-1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},  // a negative count changes nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("keeping " + std::to_string(c.keepingLast));
        AudioProcessor processor(makeBackend());
        // Two buffers are used so that a purge works on the joined recording and the number of
        // energy records can be told apart from the number of samples.
        processor.processBuffer({0, 1, 2, 3, 4});
        processor.processBuffer({5, 6, 7, 8, 9});
        processor.purgeAudioSamples(c.keepingLast);
        EXPECT_EQ(processor.audioSamples(), c.expected);
        EXPECT_EQ(processor.audioEnergy().size(), 2u);
    }
}

TEST(AudioProcessorCaptureTest, DeviceChoiceIsLoggedAndAnUnknownDeviceFallsBackToTheDefault) {
    struct Case {
        std::optional<std::uint32_t> requested;
        std::uint32_t capturedFrom;
        std::vector<std::string> lines;
    };
    // An output-only device is treated like an unknown one: the error is logged and capture goes
    // on from device 1. No request at all uses the default without logging anything.
    const std::vector<Case> cases = {
        {std::nullopt, 1, {}},
        {2u, 2, {"Successfully set input device."}},
        {4u, 1, {"Error setting Audio Unit property: -9996"}},  // no input channels
        {77u, 1, {"Error setting Audio Unit property: -9996"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested ? std::to_string(*c.requested) : "default");
        auto backend = makeBackend();
        AudioProcessor processor(backend);
        LogCapture log(Logging::LogLevel::info);
        processor.startRecordingLive(c.requested);
        EXPECT_EQ(log.lines(), c.lines);
        EXPECT_EQ(backend->lastStream()->deviceId, c.capturedFrom);
        EXPECT_EQ(processor.captureDeviceID(), c.capturedFrom);
        // This is the device asked for, not the one in use: after a request for 77 it stays 77
        // while capture runs from device 1. Code that needs the actual source must read
        // captureDeviceID().
        EXPECT_EQ(processor.lastInputDevice(), c.requested);
        // The buffer length is a frame count that does not follow the device: 1600 at 48 kHz and
        // at 44.1 kHz alike.
        EXPECT_EQ(backend->lastStream()->framesPerBuffer, 1600u);
        EXPECT_TRUE(backend->lastStream()->isRunning());
    }
}

TEST(AudioProcessorCaptureTest, SixteenKilohertzBuffersBypassTheResamplerAndKeepTheFirstChannel) {
    auto backend = makeBackend();
    AudioProcessor processor(backend);
    Received received;
    processor.startRecordingLive(3u, received.callback());
    auto buffer = scriptedBuffer({16000, 2, false}, sine(0, 1600, 16000));
    // Both channels would otherwise carry test data. A constant in the second one makes any mixing
    // of the channels visible in the recorded samples.
    std::fill_n(buffer->floatChannelData(1), 1600, 0.25f);  // the second channel is ignored
    ASSERT_TRUE(backend->lastStream()->deliver(*buffer));
    const auto expected = sine(0, 1600, 16000);
    // Exact equality is intended: even a resampler running at a ratio of one could disturb the
    // values slightly.
    EXPECT_EQ(processor.audioSamples(), expected);
    ASSERT_EQ(received.buffers.size(), 1u);
    EXPECT_EQ(received.buffers[0], expected);
}

TEST(AudioProcessorCaptureTest, ResamplingIsOneContinuousStreamPerCapture) {
    auto backend = makeBackend();
    AudioProcessor processor(backend);
    processor.startRecordingLive();
    const AudioFormat micFormat{48000, 1, false};
    // A buffer of 4800 frames at 48 kHz lasts 100 ms and becomes 1600 samples at 16 kHz, so thirty
    // of them come to 48000.
    constexpr std::size_t frames = 4800, buffers = 30;
    std::vector<float> whole;
    for (std::size_t i = 0; i < buffers; ++i) {
        const auto piece = sine(i * frames, frames, 48000);
        whole.insert(whole.end(), piece.begin(), piece.end());
        ASSERT_TRUE(backend->lastStream()->deliver(*scriptedBuffer(micFormat, piece)));
    }
    // The same frames converted in one go by a fresh converter: pieces fed one after another must
    // give the same samples, with no seam at the buffer edges.
    auto converter = AudioConverter::create(micFormat, *AudioFormat::standard(16000, 1));
    // The 64 extra frames leave room for a result slightly longer than the nominal 48000.
    auto output = PcmBuffer::create(converter->outputFormat(), buffers * 1600 + 64);
    converter->convert(*scriptedBuffer(micFormat, whole), *output, false);
    const std::vector<float> expected(output->floatChannelData(0), output->floatChannelData(0) + output->frameLength());

    const auto samples = processor.audioSamples();
    // A streaming resampler may hold back its last few samples until more input arrives, so up to
    // 64 may be missing. The loss is allowed once for the whole capture; losing a few in each of
    // the thirty buffers would soon exceed it.
    EXPECT_GE(samples.size(), buffers * 1600 - 64);
    EXPECT_LE(samples.size(), buffers * 1600);
    ASSERT_GE(expected.size(), samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i] - expected[i]) > 1e-6f) {
            ADD_FAILURE() << "sample " << i << " is " << samples[i] << ", expected " << expected[i];
            // Stops at the first difference, since one seam could otherwise report thousands of
            // samples.
            break;
        }
    }
    EXPECT_EQ(processor.audioEnergy().size(), buffers);
}

TEST(AudioProcessorCaptureTest, ABufferThatCannotBeResampledIsLoggedAndDropped) {
    auto backend = makeBackend();
    AudioProcessor processor(backend);
    Received received;
    processor.startRecordingLive(2u, received.callback());
    LogCapture log(Logging::LogLevel::error);
    // The line input is stereo: a mono buffer does not fit its converter.
    ASSERT_TRUE(backend->lastStream()->deliver(*scriptedBuffer({44100, 1, false}, square(4410, 0.5f))));
    // Delivery still returned true: the result tells that the stream took the buffer, not that it
    // was recorded. The failure shows only in the log.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("Failed to resample buffer: ")) << log.lines()[0];
    // A dropped buffer leaves no trace at all. Samples, energy records and callbacks stay in step
    // because none of the three sees it.
    EXPECT_TRUE(processor.audioSamples().empty());
    EXPECT_TRUE(processor.audioEnergy().empty());
    EXPECT_TRUE(received.buffers.empty());
    // Capture goes on with the next buffer.
    ASSERT_TRUE(backend->lastStream()->deliver(*scriptedBuffer({44100, 2, false}, square(4410, 0.5f))));
    EXPECT_FALSE(processor.audioSamples().empty());
    EXPECT_EQ(received.buffers.size(), 1u);
}

TEST(AudioProcessorCaptureTest, AFailedStartLeavesTheProcessorIdleWithItsCallbackAndDevice) {
    struct Case {
        std::string name;
        std::function<void(ScriptedCaptureBackend&, AudioProcessor&)> script;
        WhisperError::Kind kind;
        std::string message;
    };
    // Each script breaks a different stage of the next start. A rate of 0 is refused as a format,
    // while 3e9 gets past that check and fails when the converter is made. Device trouble is
    // reported as microphoneUnavailable and setup trouble as audioProcessingFailed.
    const std::vector<Case> cases = {
        {"no format",
         [](auto& b, auto&) {
             b.formatOverride = AudioFormat{0, 1, false};
         },
         WhisperError::Kind::audioProcessingFailed, "Failed to create node format"},
        {"no converter",
         [](auto& b, auto&) {
             b.formatOverride = AudioFormat{3e9, 1, false};
         },
         WhisperError::Kind::audioProcessingFailed, "Failed to create audio converter"},
        {"open fails", [](auto& b, auto&) { b.openFailureStatus = -9999; }, WhisperError::Kind::microphoneUnavailable,
         "Cannot open audio input: scripted failure"},
        {"start fails", [](auto& b, auto&) { b.startFailureStatus = -9988; }, WhisperError::Kind::microphoneUnavailable,
         "Cannot start audio input: scripted failure"},
        {"no default input", [](auto& b, auto&) { b.defaultDevice.reset(); }, WhisperError::Kind::microphoneUnavailable,
         "No audio input device"},
        {"empty buffers", [](auto&, auto& p) { p.setMinBufferLength(0); }, WhisperError::Kind::audioProcessingFailed,
         "Invalid capture buffer length of 0 frames"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = makeBackend();
        AudioProcessor processor(backend);
        bool firstCalled = false;
        // A working capture comes first, so that the failing start has an open stream, a
        // recording, a callback and a device choice to clear or to keep.
        processor.startRecordingLive(3u, [&](const std::vector<float>&) { firstCalled = true; });
        ASSERT_TRUE(backend->lastStream()->deliver(*scriptedBuffer({16000, 2, false}, square(1600, 0.5f))));
        // Runs only now because the first start has to succeed with the unbroken backend.
        c.script(*backend, processor);
        try {
            // This callback belongs to the start that fails, so it must be neither stored nor
            // called; FAIL() reports it if it is.
            processor.startRecordingLive(std::nullopt, [](const std::vector<float>&) { FAIL(); });
            ADD_FAILURE() << "no error";
        } catch (const WhisperError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        // The failed start has already closed the old stream and cleared the old recording, so
        // those are gone. The callback and the requested device change only on success and still
        // come from the first start.
        EXPECT_TRUE(processor.audioSamples().empty());
        EXPECT_TRUE(processor.audioEnergy().empty());
        EXPECT_EQ(processor.lastInputDevice(), 3u);
        EXPECT_EQ(processor.captureDeviceID(), std::nullopt);
        EXPECT_EQ(backend->openCount(), 0);
        // The earlier delivery has already set the flag. Clearing it makes the direct call below
        // prove that the stored callback is still the first one.
        firstCalled = false;
        processor.audioBufferCallback()({});
        EXPECT_TRUE(firstCalled);
    }
}

TEST(AudioProcessorCaptureTest, StartingWhileCapturingClosesTheOldStreamBeforeOpeningAnother) {
    auto backend = makeBackend();
    AudioProcessor processor(backend);
    processor.startRecordingLive(3u);
    const auto first = backend->lastStream();
    ASSERT_TRUE(first->deliver(*scriptedBuffer({16000, 2, false}, {1, 2, 3})));
    processor.startRecordingLive(3u);
    // The peak count shows the order: opening the new stream before closing the old one would make
    // it 2, even though both orders end with one open stream.
    EXPECT_EQ(backend->maxOpenAtOnce(), 1);
    EXPECT_FALSE(first->isOpen());
    // The test still holds the old stream, as a late device callback might. Its samples 4 and 5
    // must not leak into the new recording.
    EXPECT_FALSE(first->deliver(*scriptedBuffer({16000, 2, false}, {4, 5})));
    EXPECT_TRUE(processor.audioSamples().empty());
    ASSERT_TRUE(backend->lastStream()->deliver(*scriptedBuffer({16000, 2, false}, {6, 7})));
    EXPECT_EQ(processor.audioSamples(), (std::vector<float>{6, 7}));
    EXPECT_EQ(processor.audioEnergy().size(), 1u);
}

TEST(AudioProcessorCaptureTest, StopKeepsTheRecordingAndDoesNothingWhenIdle) {
    auto backend = makeBackend();
    AudioProcessor processor(backend);
    processor.stopRecording();  // idle: nothing to do
    Received received;
    processor.startRecordingLive(3u, received.callback());
    const auto stream = backend->lastStream();
    ASSERT_TRUE(stream->deliver(*scriptedBuffer({16000, 2, false}, {1, 2, 3})));
    // The second pass stops a processor that is already stopped, and all the state must come out
    // unchanged.
    for (int i = 0; i < 2; ++i) {
        processor.stopRecording();
        EXPECT_FALSE(stream->isOpen());
        EXPECT_EQ(processor.captureDeviceID(), std::nullopt);
        EXPECT_EQ(processor.audioSamples(), (std::vector<float>{1, 2, 3}));
        EXPECT_EQ(processor.audioEnergy().size(), 1u);
        EXPECT_EQ(processor.lastInputDevice(), 3u);
        EXPECT_TRUE(processor.audioBufferCallback());
    }
    EXPECT_EQ(backend->streams().size(), 1u);
    // With no stream held, resuming on the same device opens nothing.
    processor.resumeRecordingLive(3u);
    // streams() also counts closed streams, so an unchanged size proves that nothing was opened.
    // Resuming restarts a stream held by a pause; after a stop on the same device there is none,
    // and a new start is needed.
    EXPECT_EQ(backend->streams().size(), 1u);
    EXPECT_EQ(processor.captureDeviceID(), std::nullopt);
}

TEST(AudioProcessorCaptureTest, ResumeOnTheSameDeviceRestartsTheHeldStream) {
    auto backend = makeBackend();
    AudioProcessor processor(backend);
    Received first, second;
    processor.startRecordingLive(3u, first.callback());
    const auto stream = backend->lastStream();
    ASSERT_TRUE(stream->deliver(*scriptedBuffer({16000, 2, false}, {1, 2})));
    processor.pauseRecording();
    EXPECT_FALSE(stream->isRunning());
    // A paused stream is still held but refuses buffers, so the 9 must not appear in the recording
    // checked at the end.
    EXPECT_FALSE(stream->deliver(*scriptedBuffer({16000, 2, false}, {9})));
    processor.pauseRecording();  // pausing twice is harmless

    processor.resumeRecordingLive(3u);  // no callback given: the stored one stays
    // One start from the beginning of the recording and one from the resume, both on the same
    // stream object.
    EXPECT_EQ(stream->startCount(), 2);
    ASSERT_TRUE(stream->deliver(*scriptedBuffer({16000, 2, false}, {3})));
    // The stream is already running here, so this resume serves to replace the callback, and the
    // recording carries on.
    processor.resumeRecordingLive(3u, second.callback());
    ASSERT_TRUE(stream->deliver(*scriptedBuffer({16000, 2, false}, {4})));

    EXPECT_EQ(backend->streams().size(), 1u);
    EXPECT_EQ(processor.audioSamples(), (std::vector<float>{1, 2, 3, 4}));
    // The first callback received {1,2} and, after the resume without a callback, {3}. The second
    // received only {4}.
    EXPECT_EQ(first.buffers.size(), 2u);
    EXPECT_EQ(second.buffers, (std::vector<std::vector<float>>{{4}}));
}

TEST(AudioProcessorCaptureTest, ResumeOnAnotherDeviceSwitchesStreamsAndKeepsTheSamples) {
    auto backend = makeBackend();
    AudioProcessor processor(backend);
    Received received;
    processor.startRecordingLive(3u, received.callback());
    const auto headset = backend->lastStream();
    ASSERT_TRUE(headset->deliver(*scriptedBuffer({16000, 2, false}, {1, 2})));

    // No callback is passed, so the stored one has to move over to the new stream. Unlike a fresh
    // start, the switch keeps the samples recorded so far.
    processor.resumeRecordingLive(2u);
    const auto line = backend->lastStream();
    EXPECT_FALSE(headset->isOpen());
    EXPECT_EQ(backend->maxOpenAtOnce(), 1);
    EXPECT_EQ(line->deviceId, 2u);
    EXPECT_TRUE(line->isRunning());
    // The device asked for is the one held: a later resume on it restarts this stream.
    EXPECT_EQ(processor.lastInputDevice(), 2u);
    // The new device has another rate, so the converter must be set up for it. These 4410 frames
    // last 100 ms and give roughly 1600 samples, whose exact number is left open.
    ASSERT_TRUE(line->deliver(*scriptedBuffer({44100, 2, false}, square(4410, 0.5f))));
    const auto samples = processor.audioSamples();
    ASSERT_GT(samples.size(), 2u);
    // The old samples come first and untouched, so the two devices form one continuous recording.
    EXPECT_EQ(std::vector<float>(samples.begin(), samples.begin() + 2), (std::vector<float>{1, 2}));
    EXPECT_EQ(received.buffers.size(), 2u);

    processor.pauseRecording();
    processor.resumeRecordingLive(2u);
    // Device 2 is now the held one, so pausing and resuming on it restarts the second stream
    // instead of opening a third.
    EXPECT_EQ(backend->streams().size(), 2u);
    EXPECT_EQ(line->startCount(), 2);
    // Back to the first device: a third stream.
    processor.resumeRecordingLive(3u);
    EXPECT_EQ(backend->streams().size(), 3u);
    EXPECT_EQ(processor.captureDeviceID(), 3u);
}

TEST(AudioProcessorCaptureTest, StreamingFormYieldsEachBufferAndEndingItStopsCapture) {
    auto backend = makeBackend();
    AudioProcessor processor(backend);
    {
        auto [stream, continuation] = processor.startStreamingRecordingLive(3u);
        const auto capture = backend->lastStream();
        for (float value : {1.0f, 2.0f, 3.0f}) {
            ASSERT_TRUE(capture->deliver(*scriptedBuffer({16000, 2, false}, {value, value})));
        }
        // All three buffers were delivered before the first read, so the stream must queue them;
        // reading on the same thread would otherwise block or lose some.
        for (float value : {1.0f, 2.0f, 3.0f}) EXPECT_EQ(stream.next(), (std::vector<float>{value, value}));
        // Checked before the scope ends, so that the closing seen below can only come from
        // dropping the stream. The processor itself lives on outside the scope.
        EXPECT_TRUE(capture->isOpen());
        // Leaving the scope drops the consumer side.
    }
    EXPECT_EQ(backend->openCount(), 0);
    EXPECT_FALSE(processor.audioBufferCallback());
    // Ending the stream stops capture but keeps the recording: three buffers of two samples.
    EXPECT_EQ(processor.audioSamples().size(), 6u);
}

TEST(AudioProcessorCaptureTest, StreamingFormEndsWithTheStartError) {
    auto backend = makeBackend();
    backend->openFailureStatus = -9999;
    AudioProcessor processor(backend);
    // A failing start does not throw here. The pair is returned as usual, and the error waits in
    // the stream for the first next().
    auto [stream, continuation] = processor.startStreamingRecordingLive();
    try {
        stream.next();
        ADD_FAILURE() << "no error";
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.kind(), WhisperError::Kind::microphoneUnavailable);
    }
    // The error is delivered once. After that the stream reads as ended, and yield() reports
    // terminated instead of queueing a value nobody will read.
    EXPECT_EQ(stream.next(), std::nullopt);
    EXPECT_EQ(continuation.yield({1}), AudioProcessing::SampleStream::YieldResult::terminated);
    EXPECT_FALSE(processor.audioBufferCallback());
}

TEST(AudioProcessorCaptureTest, TheCallbackMayStopCaptureOrDestroyTheProcessor) {
    auto backend = makeBackend();
    {
        AudioProcessor processor(backend);
        // The stop runs inside the delivery it was triggered by, so it must not wait for that
        // callback to finish. The buffer is already recorded at this point, and its sample
        // survives the stop.
        processor.startRecordingLive(3u, [&](const std::vector<float>&) { processor.stopRecording(); });
        ASSERT_TRUE(backend->lastStream()->deliver(*scriptedBuffer({16000, 2, false}, {1})));
        EXPECT_FALSE(backend->lastStream()->isOpen());
        EXPECT_EQ(processor.audioSamples(), std::vector<float>{1});
    }
    auto owned = std::make_unique<AudioProcessor>(backend);
    int calls = 0;
    owned->startRecordingLive(3u, [&](const std::vector<float>&) {
        ++calls;
        // Destroys the processor while its own delivery is still on the call stack. It is the last
        // statement because nothing captured should be touched afterwards: the lambda may be
        // destroyed along with its owner.
        owned.reset();
    });
    // The test keeps its own reference, so the stream object outlives the processor and can be
    // asked to deliver again.
    const auto stream = backend->lastStream();
    ASSERT_TRUE(stream->deliver(*scriptedBuffer({16000, 2, false}, {1})));
    EXPECT_EQ(owned, nullptr);
    EXPECT_FALSE(stream->deliver(*scriptedBuffer({16000, 2, false}, {2})));
    EXPECT_EQ(calls, 1);
}

TEST(AudioProcessorCaptureTest, DestroyingTheProcessorClosesItsStream) {
    auto backend = makeBackend();
    // Declared outside the scope so that the captured reference stays valid even if a callback ran
    // after the processor was gone.
    int calls = 0;
    {
        AudioProcessor processor(backend);
        processor.startRecordingLive(std::nullopt, [&](const std::vector<float>&) { ++calls; });
    }
    EXPECT_EQ(backend->openCount(), 0);
    // The backend still knows the stream, but it is closed: the buffer is refused and the count
    // stays at zero.
    EXPECT_FALSE(backend->lastStream()->deliver(*scriptedBuffer({48000, 1, false}, square(4800, 0.5f))));
    EXPECT_EQ(calls, 0);
}

TEST(AudioProcessorCaptureTest, DevicesAreTheBackendsInputsAndPermissionNeedsADefaultInput) {
    auto backend = makeBackend();
    backend->devices.push_back({9, "", 1, 8000});
    // Speakers is left out because it has no input channels. An input with an empty name stays in
    // the list, so callers must be ready for a blank name.
    EXPECT_EQ(AudioProcessor::getAudioDevices(*backend),
              (std::vector<AudioDevice>{{1, "Mic"}, {2, "Line"}, {3, "Headset"}, {9, ""}}));
    {
        LogCapture log(Logging::LogLevel::debug);
        EXPECT_TRUE(AudioProcessor::requestRecordPermission(*backend));
        EXPECT_TRUE(log.lines().empty());
    }
    // Both are cleared because they are separate settings: the list feeds getAudioDevices(), while
    // the permission check depends on the default input.
    backend->devices.clear();
    backend->defaultDevice.reset();
    EXPECT_TRUE(AudioProcessor::getAudioDevices(*backend).empty());
    // The earlier capture has already gone out of scope, so this one starts with an empty list and
    // the denial must be its only line.
    LogCapture log(Logging::LogLevel::error);
    EXPECT_FALSE(AudioProcessor::requestRecordPermission(*backend));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Microphone access denied"});
}

}  // namespace
}  // namespace sonara
