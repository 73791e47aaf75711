// The recorder on the private sound server: a tone played into the default input comes back at 16 kHz
// mono, unbroken, at its own level.
#include "app/Audio/AudioRecorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "tests/fixtures/AudioFixtures.h"
#include "tests/fixtures/Shell.h"
#include "tests/fixtures/SoundServerTest.h"

namespace parlo {
namespace {

class AudioRecorderSoundTest : public fixtures::SoundServerTest {};

// A 0.5 sine of `frequency` on every one of `channels` channels alike.
fixtures::Audio toneOnEveryChannel(double frequency, double seconds, int rate, int channels) {
    const auto mono = fixtures::sine(frequency, seconds, rate, 1, 0.5f);
    fixtures::Audio audio{rate, channels, {}};
    for (const float value : mono.interleaved) audio.interleaved.insert(audio.interleaved.end(), channels, value);
    return audio;
}

double peakFromRms(const std::vector<float>& samples) {
    double sum = 0;
    for (const float value : samples) sum += static_cast<double>(value) * value;
    return samples.empty() ? 0 : std::sqrt(2 * sum / static_cast<double>(samples.size()));
}

// The largest deviation of `samples` from the best-fitting sine of `frequency`, over windows of 0.1 s (a
// fit per window absorbs slow drift; a sample lost or repeated inside a window still shows), relative to
// the tone's amplitude.
double worstDeviationFromASine(const std::vector<float>& samples, double frequency) {
    const std::size_t window = 1600;
    double worst = 0, amplitude = 0;
    for (std::size_t from = 0; from + window <= samples.size(); from += window) {
        double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
        for (std::size_t i = 0; i < window; ++i) {
            const double phase = 2 * std::numbers::pi * frequency * static_cast<double>(from + i) / 16000;
            const double s = std::sin(phase), c = std::cos(phase), x = samples[from + i];
            ss += s * s, sc += s * c, cc += c * c, xs += x * s, xc += x * c;
        }
        const double det = ss * cc - sc * sc;
        const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
        amplitude = std::max(amplitude, std::hypot(a, b));
        for (std::size_t i = 0; i < window; ++i) {
            const double phase = 2 * std::numbers::pi * frequency * static_cast<double>(from + i) / 16000;
            worst = std::max(worst, std::abs(samples[from + i] - (a * std::sin(phase) + b * std::cos(phase))));
        }
    }
    return amplitude > 0 ? worst / amplitude : 1;
}

TEST_F(AudioRecorderSoundTest, AToneComesBackAtSixteenKilohertzMonoWithoutBreaksAtItsLevel) {
    struct Case {
        const char* sink;  // its monitor becomes the default input
        int rate;
        int channels;
    };
    const Case cases[] = {{"parlo_mic", 48000, 1}, {"parlo_line", 44100, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sink);
        const std::string source = std::string(c.sink) + ".monitor";
        ASSERT_EQ(std::system(("pactl set-default-source " + fixtures::shellQuoted(source)).c_str()), 0);
        const auto file = server->folder() + "/tone-" + c.sink + ".wav";
        fixtures::writeWav(file, toneOnEveryChannel(440, 2.0, c.rate, c.channels));
        AudioRecorder recorder;
        recorder.start();
        ASSERT_TRUE(server->play(c.sink, file));  // returns once played
        const auto take = recorder.stop();
        ASSERT_TRUE(take.has_value());
        const auto heard = fixtures::measureTone(*take, 16000);
        ASSERT_GT(heard.crossings, 200u) << take->size();
        EXPECT_NEAR(heard.frequency, 440, 5);
        // The steady middle of the tone, away from where it starts and stops.
        ASSERT_GT(heard.loudTo, heard.loudFrom + 8000);
        const std::vector<float> middle(take->begin() + static_cast<std::ptrdiff_t>(heard.loudFrom + 1600),
                                        take->begin() + static_cast<std::ptrdiff_t>(heard.loudTo - 1600));
        EXPECT_LT(worstDeviationFromASine(middle, 440), 0.01);  // every conversion keeps the rate exact
        // The input's channels (two, as the sound server hands even a mono source over) are averaged: the
        // tone keeps its level, where adding their power would make it 0.71.
        EXPECT_NEAR(peakFromRms(middle), 0.5, 0.01);
    }
    ASSERT_EQ(std::system("pactl set-default-source parlo_mic.monitor"), 0);
}

}  // namespace
}  // namespace parlo
