#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/audio/CaptureBackend.h"
#include "tests/fixtures/AudioFixtures.h"
#include "tests/fixtures/PipeMicrophone.h"
#include "tests/fixtures/SoundServerTest.h"

namespace platform::audio {
namespace {

using namespace std::chrono_literals;
namespace fixtures = parlo::fixtures;

// Every test here runs against a private PulseAudio server started for the test program.
class CaptureBackendTest : public fixtures::SoundServerTest {
protected:
    static std::optional<std::uint32_t> deviceNamed(const std::string& name) {
        for (const auto& device : CaptureBackend::system()->inputDevices()) {
            if (device.name == name) return device.id;
        }
        return std::nullopt;
    }
};

// Collects what a stream delivers.
struct Recording {
    std::mutex mutex;
    std::vector<float> firstChannel;
    void add(const PcmBuffer& buffer) {
        std::lock_guard lock(mutex);
        firstChannel.insert(firstChannel.end(), buffer.floatChannelData(0),
                            buffer.floatChannelData(0) + buffer.frameLength());
    }
    std::vector<float> take() {
        std::lock_guard lock(mutex);
        return std::exchange(firstChannel, {});
    }
};

double rms(const std::vector<float>& samples, std::size_t from = 0) {
    double sum = 0;
    for (std::size_t i = from; i < samples.size(); ++i) sum += samples[i] * samples[i];
    return samples.size() > from ? std::sqrt(sum / static_cast<double>(samples.size() - from)) : 0;
}

TEST_F(CaptureBackendTest, ListsTheServersInputs) {
    auto backend = CaptureBackend::system();
    const auto mic = deviceNamed("parlo_mic"), line = deviceNamed("parlo_line");
    ASSERT_TRUE(mic);
    ASSERT_TRUE(line);
    EXPECT_TRUE(backend->defaultInputDevice());
    EXPECT_TRUE(backend->hasDefaultInput());
    EXPECT_EQ(backend->checkInputDevice(*line), 0);
    EXPECT_NE(backend->checkInputDevice(100000), 0);
    EXPECT_THROW(backend->openInput(100000u, 1600, [](const PcmBuffer&) {}), CaptureError);
    EXPECT_THROW(backend->openInput(std::nullopt, 0, [](const PcmBuffer&) {}), CaptureError);
}

TEST_F(CaptureBackendTest, DefaultInputDeliversSpeechContinuouslyAtItsRate) {
    const auto speech = server->folder() + "/speech.wav";
    ASSERT_EQ(std::system(("espeak-ng -w " + speech + " 'Testing one two three, the microphone works.'").c_str()), 0);
    Recording recording;
    auto stream = CaptureBackend::system()->openInput(std::nullopt, 4410,
                                                      [&](const PcmBuffer& b) { recording.add(b); });
    stream->start();
    std::this_thread::sleep_for(500ms);
    const auto quiet = recording.take();
    ASSERT_TRUE(server->play("parlo_mic", speech));
    std::this_thread::sleep_for(200ms);
    stream->pause();
    const auto spoken = recording.take();
    EXPECT_LT(rms(quiet), 1e-3);
    EXPECT_GT(rms(spoken), 0.01);
    // Paused: nothing more arrives; a restart goes on.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(recording.take().empty());
    stream->start();
    // A restart reopens the server stream, which a loaded machine may take seconds to do.
    bool resumed = false;
    for (auto waited = 0ms; !resumed && waited < 20s; waited += 100ms) {
        std::this_thread::sleep_for(100ms);
        resumed = !recording.take().empty();
    }
    EXPECT_TRUE(resumed);
}

TEST_F(CaptureBackendTest, ChosenDeviceHearsItsOwnSinkOnly) {
    const auto tone = server->folder() + "/tone.wav";
    fixtures::writeWav(tone, fixtures::sine(440, 1.5, 44100, 2, 0.5f));
    const auto line = deviceNamed("parlo_line");
    ASSERT_TRUE(line);
    Recording lineRecording, micRecording;
    auto lineStream = CaptureBackend::system()->openInput(*line, 4410,
                                                          [&](const PcmBuffer& b) { lineRecording.add(b); });
    auto micStream = CaptureBackend::system()->openInput(std::nullopt, 4410,
                                                         [&](const PcmBuffer& b) { micRecording.add(b); });
    EXPECT_EQ(lineStream->deviceId(), *line);
    lineStream->start();
    micStream->start();
    std::this_thread::sleep_for(500ms);  // capture is under way before the tone begins
    ASSERT_TRUE(server->play("parlo_line", tone));
    std::this_thread::sleep_for(500ms);  // the tone's end is still on its way through the server
    lineStream.reset();
    micStream.reset();
    const auto heard = lineRecording.take();
    EXPECT_LT(rms(micRecording.take()), 1e-3);
    // Frequency from upward zero crossings inside the stretch where the tone is loud.
    const auto heardTone = fixtures::measureTone(heard, 44100);
    ASSERT_GT(heardTone.crossings, 100u);
    EXPECT_NEAR(heardTone.frequency, 440, 5);
    // The 1.5 s tone spans no more than 1.5 s of frames (nothing repeated); the sound server may
    // clip a little of its start when the player's stream connects.
    EXPECT_LE(static_cast<double>(heardTone.loudTo - heardTone.loudFrom), 1.5 * 44100 * 1.01);
    EXPECT_GE(static_cast<double>(heardTone.loudTo - heardTone.loudFrom), 1.5 * 44100 * 0.9);
}

TEST_F(CaptureBackendTest, HandlerMayDestroyItsOwnStream) {
    std::unique_ptr<CaptureStream> stream;
    std::atomic<int> calls{0};
    stream = CaptureBackend::system()->openInput(std::nullopt, 441, [&](const PcmBuffer&) {
        if (++calls == 3) stream.reset();
    });
    stream->start();
    for (int i = 0; i < 100 && calls < 3; ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(calls, 3);
}

// A take holds what was captured from its start to its close, however late its handler runs: frames the
// device buffered while the handler stalled, early or just before the close, are still delivered. Capture
// begins once the sound server has the stream going, which on a loaded machine may be a while after start()
// returns: the first buffer, handed on as soon as it is full, shows when.
TEST_F(CaptureBackendTest, DeliversEverythingFromItsStartToItsCloseThoughTheHandlerStalls) {
    using Clock = std::chrono::steady_clock;
    enum class Stall { none, early, atClose };
    for (const auto stall : {Stall::none, Stall::early, Stall::atClose, Stall::none}) {
        Recording recording;
        std::atomic<int> calls{0};
        std::atomic<bool> stallNow{false};
        std::atomic<bool> stalling{false};
        std::atomic<Clock::time_point> firstFull{};
        auto stream = CaptureBackend::system()->openInput(std::nullopt, 4096, [&](const PcmBuffer& b) {
            if (calls++ == 0) firstFull = Clock::now();
            if ((stall == Stall::early && calls == 2) || stallNow.exchange(false)) {
                stalling = true;
                std::this_thread::sleep_for(1000ms);
            }
            recording.add(b);
        });
        stream->start();
        const auto started = Clock::now();
        std::this_thread::sleep_for(1500ms);
        if (stall == Stall::atClose) {
            stallNow = true;
            // Closed while the handler sleeps: what the device buffers meanwhile is still in it at the close.
            while (!stalling) std::this_thread::sleep_for(5ms);
            std::this_thread::sleep_for(500ms);
        } else {
            std::this_thread::sleep_for(1000ms);
        }
        const double rate = stream->format().sampleRate;
        const auto began = firstFull.load() -
                           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(4096 / rate));
        const double held = std::chrono::duration<double>(Clock::now() - began).count();
        stream.reset();
        // The close waits for the handler, and for what the device captured until then.
        const double closed = std::chrono::duration<double>(Clock::now() - started).count();
        const double delivered = static_cast<double>(recording.take().size()) / rate;
        // Nothing may be missing but what the server had not handed on at the close: it hands on the monitor's
        // sound in blocks of 20 ms, later on a loaded machine. A stall would lose a second.
        EXPECT_GE(delivered, held - 0.1) << "stall " << static_cast<int>(stall);
        EXPECT_LE(delivered, closed + 0.05) << "stall " << static_cast<int>(stall);
        std::this_thread::sleep_for(700ms);
    }
}

// A take ends where it is paused or closed: what the microphone hears after that is not in it. Asked just
// after a buffer was handed on, when the device's next period has only begun (a tenth of a second for 4096
// frames), the stream does not wait for that period to fill.
TEST_F(CaptureBackendTest, APauseOrCloseTakesInNothingHeardAfterIt) {
    std::string why;
    auto microphone = fixtures::PipeMicrophone::open(server->pipeSourceFifo(), why);
    ASSERT_TRUE(microphone) << why;
    const auto pipe = deviceNamed("parlo_pipe");
    ASSERT_TRUE(pipe);
    const auto tone = fixtures::sine(1000, 0.3, fixtures::PipeMicrophone::rate, 1, 0.5f).interleaved;
    for (const bool close : {false, true, false, true}) {
        SCOPED_TRACE(close ? "closed" : "paused");
        Recording recording;
        std::atomic<int> buffers{0};
        auto stream = CaptureBackend::system()->openInput(*pipe, 4096, [&](const PcmBuffer& b) {
            recording.add(b);
            ++buffers;
            buffers.notify_all();
        });
        const double rate = stream->format().sampleRate;
        stream->start();
        for (int seen = 0; seen < 4; seen = buffers.load()) buffers.wait(seen);
        // Asked a little after a buffer was handed on: the device's next period has begun, far from full.
        buffers.wait(buffers.load());
        std::this_thread::sleep_for(20ms);
        microphone->play(tone);
        if (close) stream.reset();
        else stream->pause();
        const auto heard = recording.take();
        // A sine is above half its peak two thirds of the time.
        const auto loud = std::count_if(heard.begin(), heard.end(), [](float s) { return std::abs(s) > 0.25f; });
        const double toneSeconds = static_cast<double>(loud) / rate * 1.5;
        EXPECT_LE(toneSeconds, 0.05);
        ASSERT_TRUE(microphone->waitUntilPlayed());
    }
}

}  // namespace
}  // namespace platform::audio
