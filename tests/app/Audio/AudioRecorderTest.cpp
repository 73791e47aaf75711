/*
 * Runs `AudioRecorder` on a scripted capture backend, with known tones in place of a microphone.
 * `tone` makes the samples, `bufferOf` cuts buffers from them, and `deliver` feeds these to the
 * stream opened last, so a recorder must have been started before it. The takes are then compared
 * with a conversion in one piece, or with the length that the rates give.
 */
#include "app/Audio/AudioRecorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "app/AppError.h"
#include "tests/app/QtTestApplication.h"
#include "tests/engine/Core/Audio/ScriptedCaptureBackend.h"

namespace parlo {
namespace {

using platform::audio::AudioConverter;
using platform::audio::AudioFormat;
using platform::audio::PcmBuffer;
using sonara::testing::ScriptedCaptureBackend;
using testing::AppLogCapture;

// A tone at `rate` with `channels` channels, `frames` frames long, deinterleaved.
std::vector<std::vector<float>> tone(double rate, std::uint32_t channels, std::size_t frames) {
    std::vector<std::vector<float>> planes(channels, std::vector<float>(frames));
    for (std::size_t i = 0; i < frames; ++i) {
        const auto value = static_cast<float>(0.5 *
                                              std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / rate));
        // Each channel gets its own level, with two channels 0.5 and 0.25, so a take made from one
        // channel alone would differ from the mix.
        for (std::uint32_t c = 0; c < channels; ++c) planes[c][i] = value / static_cast<float>(c + 1);
    }
    return planes;
}

// Copies `count` frames starting at `from`. The planes must cover that range and have a channel
// for each one in `format`, as nothing here checks it.
std::unique_ptr<PcmBuffer> bufferOf(const AudioFormat& format, const std::vector<std::vector<float>>& planes,
                                    std::size_t from, std::size_t count) {
    auto buffer = PcmBuffer::create(format, static_cast<std::uint32_t>(count));
    for (std::uint32_t c = 0; c < format.channelCount; ++c) {
        std::copy_n(planes[c].begin() + static_cast<std::ptrdiff_t>(from), count, buffer->floatChannelData(c));
    }
    buffer->setFrameLength(static_cast<std::uint32_t>(count));
    return buffer;
}

// The whole recording converted in one piece: what a take must equal.
std::vector<float> convertedInOnePiece(const AudioFormat& format, const std::vector<std::vector<float>>& planes) {
    const auto converter = AudioConverter::create(format, AudioFormat{16000, 1, false});
    const auto input = bufferOf(format, planes, 0, planes[0].size());
    // Room for as many frames as the input has is enough here, because both tested rates lie above
    // 16000 and the output is shorter. Only the `frameLength()` samples really written are
    // returned.
    auto output = PcmBuffer::create(AudioFormat{16000, 1, false}, static_cast<std::uint32_t>(planes[0].size()));
    converter->convert(*input, *output, true);
    return {output->floatChannelData(0), output->floatChannelData(0) + output->frameLength()};
}

class AudioRecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        backend->devices = {{0, "scripted microphone", 1, 48000}, {1, "scripted line", 2, 44100}};
        backend->defaultDevice = 0;
    }
    // Delivers the recording from a thread of its own, as the capture thread would, in 4096-frame buffers.
    void deliver(const AudioFormat& format, const std::vector<std::vector<float>>& planes) {
        // Capturing by reference works because the thread is joined before this method returns. A
        // failed assertion inside leaves only the lambda: the delivery ends there, and the test
        // goes on after the join.
        std::thread capture([&] {
            const auto stream = backend->lastStream();
            for (std::size_t from = 0; from < planes[0].size(); from += AudioRecorder::bufferFrames) {
                // The last buffer takes what remains. At 48000 Hz, 2.3 s make 26 full buffers of
                // 4096 frames and a rest of about 3900.
                const auto count = std::min<std::size_t>(AudioRecorder::bufferFrames, planes[0].size() - from);
                ASSERT_TRUE(stream->deliver(*bufferOf(format, planes, from, count)));
            }
        });
        capture.join();
    }

    std::shared_ptr<ScriptedCaptureBackend> backend = std::make_shared<ScriptedCaptureBackend>();
};

TEST_F(AudioRecorderTest, ATakeIsTheWholeRecordingResampledInOnePiece) {
    struct Case {
        std::uint32_t device;
        AudioFormat format;
    };
    // Rate and channel count must match those of the device with the same index in `SetUp`, as the
    // tone is built from this format and not from the device.
    const Case cases[] = {{0, {48000, 1, false}}, {1, {44100, 2, false}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format.sampleRate);
        backend->defaultDevice = c.device;
        AudioRecorder recorder(backend);
        recorder.start();
        // 2.3 s: many buffer edges, and a last buffer that is not full.
        const auto planes = tone(c.format.sampleRate, c.format.channelCount,
                                 static_cast<std::size_t>(2.3 * c.format.sampleRate));
        deliver(c.format, planes);
        const auto take = recorder.stop();
        ASSERT_TRUE(take.has_value());
        const auto whole = convertedInOnePiece(c.format, planes);
        // Down-mixed to mono at 16 kHz: 2.3 s is 36800 samples.
        ASSERT_EQ(take->size(), whole.size());
        // The margin allows for rounding: the cast to a frame count cuts off fractions, and 2.3
        // has no exact binary form.
        EXPECT_NEAR(static_cast<double>(take->size()), 36800, 2);
        float worst = 0;
        // A resampler started afresh at each buffer would deviate at the edges, so every sample is
        // compared and the largest difference counts.
        for (std::size_t i = 0; i < whole.size(); ++i) worst = std::max(worst, std::abs((*take)[i] - whole[i]));
        EXPECT_LT(worst, 1e-5f);
    }
}

TEST_F(AudioRecorderTest, OutputRoomIsTheRateRatioPlusSlack) {
    // The expected room is frames * 16000 / rate, rounded down, plus 32. For 48000 that is 1365 +
    // 32 = 1397, for 44100 it is 1486 + 32 = 1518.
    EXPECT_EQ(AudioRecorder::outputCapacity(48000, 4096), 1397u);
    EXPECT_EQ(AudioRecorder::outputCapacity(16000, 4096), 4128u);
    EXPECT_EQ(AudioRecorder::outputCapacity(44100, 4096), 1518u);
    EXPECT_EQ(AudioRecorder::outputCapacity(0, 4096), std::nullopt);
    // NaN needs a case of its own, since it compares false with everything and would slip past a
    // plain `rate <= 0` test.
    EXPECT_EQ(AudioRecorder::outputCapacity(std::nan(""), 4096), std::nullopt);
    EXPECT_EQ(AudioRecorder::outputCapacity(-48000, 4096), std::nullopt);
}

TEST_F(AudioRecorderTest, TakesStartEmptyAndEndWithTheirOwnSamples) {
    AppLogCapture log;
    AudioRecorder recorder(backend);
    EXPECT_EQ(recorder.stop(), std::nullopt);  // no take running
    recorder.start();
    EXPECT_EQ(recorder.stop(), std::vector<float>{});  // stopped at once: an empty take, not none
    const AudioFormat mic{48000, 1, false};
    recorder.start();
    recorder.start();  // a second start keeps the take going
    // One stream belongs to the take stopped at once and one to the take now running, so the
    // repeated start opened none.
    EXPECT_EQ(backend->streams().size(), 2u);
    deliver(mic, tone(48000, 1, 4800));
    const auto first = recorder.stop();
    recorder.start();
    deliver(mic, tone(48000, 1, 2400));
    const auto second = recorder.stop();
    ASSERT_TRUE(first && second);
    // At 48000 Hz three frames become one sample: 4800 give 1600 and, below, 2400 give 800.
    // Samples kept from the first take would bring the second to about 2400.
    EXPECT_NEAR(static_cast<double>(first->size()), 1600, 2);
    EXPECT_NEAR(static_cast<double>(second->size()), 800, 2);  // nothing of the first take
    EXPECT_EQ(backend->openCount(), 0);
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    // The format line comes first although `stop` was called before any start, so a stop without a
    // take must log nothing.
    EXPECT_EQ(lines.front(), "audio: input format: 48000Hz 1ch");
    EXPECT_EQ(lines.back(), "audio: stop: returning " + std::to_string(second->size()) + " samples");
}

TEST_F(AudioRecorderTest, AFailedStartLeavesNothingOpenAndTheNextStartWorks) {
    AudioRecorder recorder(backend);
    // The backend refuses the start itself, which surfaces as a `CaptureError`. The bad format
    // further down fails later, at the converter, and surfaces as an `AppError`.
    backend->startFailureStatus = -9999;
    EXPECT_THROW(recorder.start(), platform::audio::CaptureError);
    EXPECT_FALSE(recorder.isRunning());
    EXPECT_EQ(backend->openCount(), 0);
    // A format no converter takes.
    backend->startFailureStatus = 0;
    backend->formatOverride = AudioFormat{5e9, 1, false};
    try {
        recorder.start();
        FAIL() << "started";
    } catch (const AppError& error) {
        EXPECT_EQ(error.domain(), "Parlo");
        EXPECT_EQ(error.code(), 1);
        EXPECT_STREQ(error.what(), "audio converter init failed");
    }
    // The stream must be closed on this path too, although it was the converter that failed.
    EXPECT_EQ(backend->openCount(), 0);
    // The same recorder is used again, to show that neither failure left it stuck.
    backend->formatOverride.reset();
    recorder.start();
    EXPECT_TRUE(recorder.isRunning());
    EXPECT_EQ(recorder.stop(), std::vector<float>{});
}

}  // namespace
}  // namespace parlo
