// Live capture through the process's PortAudio session, against a private PulseAudio server that
// this program starts before the audio system is first used.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "engine/Core/Audio/AudioProcessor.h"
#include "tests/engine/Support/LogCapture.h"
#include "tests/fixtures/AudioFixtures.h"
#include "tests/fixtures/SoundServerTest.h"

namespace sonara {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
namespace fixtures = parlo::fixtures;

class AudioProcessorSoundTest : public fixtures::SoundServerTest {
protected:
    static std::string speechFile() {
        auto path = server->folder() + "/speech.wav";
        const auto command = "espeak-ng -w " + path + " 'Testing one two three, the microphone works.'";
        if (!std::filesystem::exists(path) && std::system(command.c_str()) != 0) return {};
        return path;
    }
};

// Capture is under way once buffers flow: the server may take a second to deliver the first one.
void waitUntilCapturing(const AudioProcessor& processor) {
    for (int i = 0; i < 100 && processor.relativeEnergy().size() < 10; ++i) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(300ms);
}

double rms(const std::vector<float>& samples) {
    double sum = 0;
    for (const float s : samples) sum += s * s;
    return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// When each buffer arrived and how many samples had arrived by then.
struct Arrivals {
    std::mutex mutex;
    std::vector<std::pair<double, double>> points;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

    AudioProcessing::AudioBufferCallback callback() {
        return [this](const std::vector<float>& samples) {
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::lock_guard lock(mutex);
            const double total = (points.empty() ? 0 : points.back().second) + static_cast<double>(samples.size());
            points.emplace_back(seconds, total);
        };
    }

    // Samples per second: the least-squares slope of the running total over the arrival times, from
    // one second after the first arrival on (the first second holds the burst that fills the
    // server's latency).
    double rate() {
        std::lock_guard lock(mutex);
        double n = 0, st = 0, ss = 0, stt = 0, sts = 0;
        for (const auto& [t, s] : points) {
            if (t < points.front().first + 1.0) continue;
            n += 1;
            st += t;
            ss += s;
            stt += t * t;
            sts += t * s;
        }
        return (n * sts - st * ss) / (n * stt - st * st);
    }
};

TEST_F(AudioProcessorSoundTest, SpeechArrivesAtSixteenKilohertzAndRaisesTheRelativeEnergy) {
    const auto speech = speechFile();
    ASSERT_FALSE(speech.empty());
    AudioProcessor processor;
    EXPECT_TRUE(AudioProcessor::requestRecordPermission());
    Arrivals arrivals;
    processor.startRecordingLive(std::nullopt, arrivals.callback());
    waitUntilCapturing(processor);
    const auto quietRecords = processor.relativeEnergy().size();
    ASSERT_TRUE(server->play("parlo_mic", speech));
    std::this_thread::sleep_for(500ms);
    processor.stopRecording();

    // Within 2%: arrival times carry the scheduling jitter of a shared machine.
    EXPECT_NEAR(arrivals.rate(), 16000, 320);
    const auto relative = processor.relativeEnergy();
    ASSERT_GT(quietRecords, 3u);
    ASSERT_GT(relative.size(), quietRecords + 20);
    const std::vector<float> quiet(relative.begin(), relative.begin() + static_cast<std::ptrdiff_t>(quietRecords));
    EXPECT_LT(*std::max_element(quiet.begin(), quiet.end()), 0.05f);
    const auto loudest = std::max_element(relative.begin() + static_cast<std::ptrdiff_t>(quietRecords), relative.end());
    EXPECT_GT(*loudest, 0.5f);

    // Voice detection follows: nothing in the quiet start, speech in the stretch around the loudest buffer.
    EXPECT_FALSE(AudioProcessor::isVoiceDetected(quiet, 1.0f, 0.3f));
    const auto loudIndex = static_cast<std::size_t>(loudest - relative.begin());
    if (loudIndex + 11 <= relative.size()) {
        const std::vector<float> upToSpeech(relative.begin(),
                                            relative.begin() + static_cast<std::ptrdiff_t>(loudIndex + 11));
        EXPECT_TRUE(AudioProcessor::isVoiceDetected(upToSpeech, 2.0f, 0.3f));
    }
}

TEST_F(AudioProcessorSoundTest, AChosenDeviceIsCapturedAndATonesFrequencySurvives) {
    const auto toneFile = server->folder() + "/tone.wav";
    fixtures::writeWav(toneFile, fixtures::sine(440, 1.5, 44100, 2, 0.5f));
    std::optional<std::uint32_t> line;
    for (const auto& device : AudioProcessor::getAudioDevices()) {
        if (device.name == "parlo_line") line = device.id;
    }
    ASSERT_TRUE(line);
    AudioProcessor processor;
    {
        LogCapture log(Logging::LogLevel::info);
        processor.startRecordingLive(line);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"Successfully set input device."});
    }
    EXPECT_EQ(processor.captureDeviceID(), line);
    waitUntilCapturing(processor);
    ASSERT_TRUE(server->play("parlo_line", toneFile));
    std::this_thread::sleep_for(500ms);
    processor.stopRecording();

    const auto tone = fixtures::measureTone(processor.audioSamples(), 16000);
    ASSERT_GT(tone.crossings, 100u);
    EXPECT_NEAR(tone.frequency, 440, 5);
    // 1.5 s of tone is at most 1.5 s of samples (nothing repeated), less a little clipped at its start.
    EXPECT_LE(static_cast<double>(tone.loudTo - tone.loudFrom), 1.5 * 16000 * 1.01);
    EXPECT_GE(static_cast<double>(tone.loudTo - tone.loudFrom), 1.5 * 16000 * 0.9);
}

TEST_F(AudioProcessorSoundTest, AnUnknownDeviceIsLoggedAndTheDefaultInputCaptured) {
    const auto speech = speechFile();
    ASSERT_FALSE(speech.empty());
    AudioProcessor processor;
    {
        LogCapture log(Logging::LogLevel::info);
        processor.startRecordingLive(100000u);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_TRUE(log.lines()[0].starts_with("Error setting Audio Unit property: -")) << log.lines()[0];
    }
    EXPECT_EQ(processor.lastInputDevice(), 100000u);
    EXPECT_EQ(processor.captureDeviceID(), platform::audio::CaptureBackend::system()->defaultInputDevice());
    waitUntilCapturing(processor);
    ASSERT_TRUE(server->play("parlo_mic", speech));
    std::this_thread::sleep_for(500ms);
    processor.stopRecording();
    EXPECT_GT(rms(processor.audioSamples()), 0.01);
}

}  // namespace
}  // namespace sonara
