/*
 * Checks that SpeechEvidence finds speech in recorded and synthesized voices, even quiet or under
 * noise and hum, and finds none in tones, hum, noise, clicks or silence. The helpers build signals
 * in memory or load them, and mix and scale them; take() then frames most of them as a recording
 * with a quiet start and end. Each table entry holds a function that makes its signal when its
 * turn comes. The noise seeds are fixed, so a case gets the same noise on each run.
 */
#include "engine/Core/Audio/SpeechEvidence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "engine/Core/Audio/AudioProcessor.h"
#include "tests/e2e/SpokenPhrases.h"

namespace sonara {
namespace {

using Signal = std::vector<float>;
constexpr double rate = 16000;

// Drops any fraction of a sample, so a length turned into seconds and back may come out one sample
// short.
std::size_t samplesIn(double seconds) { return static_cast<std::size_t>(seconds * rate); }

// Seeded noise, the same on every machine: Box-Muller on the Mersenne Twister's raw output.
enum class Colour { white, pink, brown };
// Builds the noise at whatever level its filter gives, summing its power on the way, then scales
// the whole so that its root mean square is `rms`. All three colours are thus equally strong for
// the same `rms`.
Signal coloured(Colour colour, double seconds, double rms, std::uint32_t seed) {
    std::mt19937 random(seed);
    // The added half keeps the result strictly between 0 and 1: a raw 0 becomes about 1.2e-10, so
    // the logarithm below never meets zero.
    const auto uniform = [&random] { return (static_cast<double>(random()) + 0.5) / 4294967296.0; };
    std::vector<double> values(samplesIn(seconds));
    double b0 = 0, b1 = 0, b2 = 0, brown = 0, power = 0;
    for (auto& value : values) {
        const double white = std::sqrt(-2 * std::log(uniform())) * std::cos(2 * std::numbers::pi * uniform());
        switch (colour) {
            case Colour::white: value = white; break;
            case Colour::pink:  // three leaky integrators: -3 dB an octave over the band that matters
                b0 = 0.99765 * b0 + white * 0.0990460;
                b1 = 0.96300 * b1 + white * 0.2965164;
                b2 = 0.57000 * b2 + white * 1.0526913;
                value = b0 + b1 + b2 + white * 0.1848;
                break;
            // A running sum of white noise that forgets 1% at each step; without the leak it would
            // wander ever further from zero.
            case Colour::brown: value = brown = 0.99 * brown + white; break;
        }
        power += value * value;
    }
    // An empty signal has no power to divide by. Otherwise a measured level of 2 and an `rms` of
    // 0.05 give a scale of 0.025.
    const double scale = values.empty() ? 0 : rms / std::sqrt(power / static_cast<double>(values.size()));
    Signal signal(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) signal[i] = static_cast<float>(values[i] * scale);
    return signal;
}

Signal sine(double hz, double seconds, double amplitude) {
    Signal signal(samplesIn(seconds));
    for (std::size_t i = 0; i < signal.size(); ++i) {
        signal[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    }
    return signal;
}

// Mains hum: the fundamental and nine harmonics, each 0.7 of the one below, peaking at `amplitude`.
Signal hum(double fundamental, double seconds, double amplitude) {
    Signal signal(samplesIn(seconds));
    float peak = 0;
    for (std::size_t i = 0; i < signal.size(); ++i) {
        double sum = 0, weight = 1;
        for (int k = 1; k <= 10; ++k, weight *= 0.7) {
            // The weights run 1, 0.7, 0.49 and so on. Adding k shifts each harmonic by a different
            // phase, so they do not all cross zero together at the start.
            sum += weight * std::sin(2 * std::numbers::pi * fundamental * k * static_cast<double>(i) / rate + k);
        }
        signal[i] = static_cast<float>(sum);
        peak = std::max(peak, std::abs(signal[i]));
    }
    // The peak of the sum depends on how the harmonics line up, so it is measured first and the
    // signal scaled to it afterwards.
    for (auto& sample : signal) sample *= static_cast<float>(amplitude) / peak;
    return signal;
}

// `count` bursts of a tone, each `on` seconds long and followed by `off` seconds of silence.
Signal bursts(double hz, double on, double off, int count, double amplitude) {
    // The last burst is followed by its silence too: six bursts of 0.2 s with 0.2 s off last 2.4
    // s. An `off` of 0 and a count of 1 give one plain tone.
    Signal signal;
    for (int i = 0; i < count; ++i) {
        const auto burst = sine(hz, on, amplitude);
        signal.insert(signal.end(), burst.begin(), burst.end());
        signal.resize(signal.size() + samplesIn(off), 0.0f);
    }
    return signal;
}

// Clicks at `times`: 20 ms of noise decaying in 2 ms.
Signal clicks(const std::vector<double>& times, double seconds, double amplitude) {
    Signal signal(samplesIn(seconds));
    // One burst serves for every click, so the clicks of a signal differ only in their place.
    const auto burst = coloured(Colour::white, 0.02, 1.0, 7);
    for (const double time : times) {
        // The second condition cuts off a click that would run past the end of the signal.
        for (std::size_t k = 0; k < burst.size() && samplesIn(time) + k < signal.size(); ++k) {
            // After 2 ms (32 samples) the click is down to 0.37 of its start, and by the end of
            // its 20 ms to about 0.00005, so cutting it there leaves no audible step.
            const double decay = std::exp(-static_cast<double>(k) / rate / 0.002);
            signal[samplesIn(time) + k] += static_cast<float>(amplitude * decay) * burst[k];
        }
    }
    return signal;
}

// The result is as long as `a`: a longer `b` is cut, and a shorter one leaves the rest of `a`
// untouched. Callers can therefore add hum or noise without matching lengths exactly.
Signal plus(Signal a, const Signal& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] += b[i];
    return a;
}

// Brings the largest absolute sample to `peakTo`. It divides by that peak, so the signal must not
// be all zeros.
Signal scaled(Signal signal, double peakTo) {
    float peak = 0;
    for (const float sample : signal) peak = std::max(peak, std::abs(sample));
    for (auto& sample : signal) sample *= static_cast<float>(peakTo) / peak;
    return signal;
}

// As a held key records `sound`: 0.3 s before it, 0.4 s after it, and a microphone's faint hiss throughout.
Signal take(const Signal& sound, double hiss = 0.0005) {
    // A 2 s sound becomes 2.7 s, which is why the cases that lay noise over a finished take ask
    // for 2.7 s of it. The hiss has a seed no other noise here uses, so it never repeats the noise
    // it is added to.
    Signal signal(samplesIn(0.3));
    signal.insert(signal.end(), sound.begin(), sound.end());
    signal.resize(signal.size() + samplesIn(0.4), 0.0f);
    auto hissing = coloured(Colour::white, static_cast<double>(signal.size()) / rate, hiss, 1);
    return plus(std::move(signal), hissing);
}

Signal loaded(const std::string& path) {
    return AudioProcessor::loadAudioAsFloatArray(path, AudioInputConfig::ChannelMode::sumChannels());
}
// Recordings are brought to a peak of 0.5, so the noise and hum levels in the cases mean the same
// for each voice.
Signal person() { return scaled(loaded(std::string(PARLO_SHARED_DATA) + "/whisper-assets/jfk.flac"), 0.5); }
Signal sample(const std::string& name) {
    return scaled(loaded(std::string(PARLO_SOURCE_ROOT) + "/samples/" + name + ".flac"), 0.5);
}
// One word spoken by espeak-ng, as the end-to-end test's one-word take.
Signal word(const std::string& text, const std::string& voice = "ru+m4", int speed = 200) {
    // The first two letters of `voice` are also passed on their own, so "ru+m4" gives "ru"; a
    // voice name has to begin with them.
    return scaled(parlo::e2e::speak({voice.substr(0, 2), voice, speed, 50, text}).interleaved, 0.5);
}
// `speech` with noise of `colour` 10 dB below its mean power.
Signal noisy(const Signal& speech, Colour colour) {
    double power = 0;
    for (const float sample : speech) power += static_cast<double>(sample) * sample;
    // 10 dB is a factor of 10 in power and so of about 3.16 in amplitude: speech with a root mean
    // square of 0.1 gets noise of 0.032. The mean covers the pauses in the speech as well.
    const double rms = std::sqrt(power / static_cast<double>(speech.size())) / std::sqrt(10.0);
    return plus(speech, coloured(colour, static_cast<double>(speech.size()) / rate, rms, 3));
}

// Holds a recipe rather than samples, so that only the signal under test is in memory.
struct SoundCase {
    std::string name;
    std::function<Signal()> make;
};

// Gives the counts beside the score, so a failed case shows which kind of frame was found or
// lacking.
std::string shown(const SpeechEvidence& evidence) {
    return "score " + std::to_string(evidence.score()) + ": " + std::to_string(evidence.changingFrames) +
           " changing, " + std::to_string(evidence.novelFrames) + " novel, " + std::to_string(evidence.glidingFrames) +
           " gliding frames";
}

TEST(SpeechEvidenceTest, PeopleAndShortWordsHoldSpeechQuietOrOverNoise) {
    // The quiet cases use a fainter hiss along with the lower peak, so the voice still stands well
    // above it: 0.02 against 0.0003.
    const SoundCase cases[] = {
        {"a person", [] { return take(person()); }},
        {"a person, quiet (peak 0.02)", [] { return take(scaled(person(), 0.02), 0.0003); }},
        {"a person over white noise", [] { return take(noisy(person(), Colour::white)); }},
        {"a person over pink noise", [] { return take(noisy(person(), Colour::pink)); }},
        {"a person over brown noise", [] { return take(noisy(person(), Colour::brown)); }},
        {"a person over 50 Hz hum", [] { return take(plus(person(), hum(50, 11, 0.05))); }},
        {"an English phrase", [] { return take(sample("friend-en")); }},
        {"a Russian number", [] { return take(sample("number-ru")); }},
        {"one word", [] { return take(word("три")); }},
        {"one word, quiet", [] { return take(scaled(word("три"), 0.02), 0.0003); }},
        {"one word over pink noise", [] { return take(noisy(word("три"), Colour::pink)); }},
        {"one word over hum", [] { return take(plus(word("три"), hum(50, 1, 0.05))); }},
        {"another word", [] { return take(word("нет", "ru", 175)); }},
        {"an English word", [] { return take(word("yes", "en", 175)); }},
    };
    for (const auto& c : cases) {
        const auto evidence = SpeechEvidence::of(c.make());
        // An expectation rather than an assertion, so one failing case does not hide the results
        // of those after it.
        EXPECT_TRUE(evidence.holdsSpeech()) << c.name << ": " << shown(evidence);
        // Printed for passing cases too, which lets a change in the scores be seen before it turns
        // a result. The padded names keep the columns aligned.
        std::printf("%-36s %s\n", c.name.c_str(), shown(evidence).c_str());
    }
}

TEST(SpeechEvidenceTest, TonesHumNoiseClicksAndSilenceHoldNone) {
    // Holds sounds that start, stop and repeat as well as steady ones, since changes of level
    // alone must not pass for speech.
    const SoundCase cases[] = {
        {"440 Hz", [] { return take(sine(440, 2, 0.3)); }},
        {"440 Hz, quiet", [] { return take(sine(440, 2, 0.01)); }},
        {"440 Hz for 5 s", [] { return take(sine(440, 5, 0.3)); }},
        {"440 Hz over pink noise", [] { return plus(take(sine(440, 2, 0.2)), coloured(Colour::pink, 2.7, 0.02, 4)); }},
        {"1 kHz", [] { return take(sine(1000, 2, 0.3)); }},
        {"a 250 Hz burst", [] { return take(bursts(250, 0.5, 0, 1, 0.3)); }},
        {"250 Hz bursts", [] { return take(bursts(250, 0.2, 0.2, 6, 0.3)); }},
        {"fast 250 Hz bursts", [] { return take(bursts(250, 0.1, 0.1, 10, 0.3)); }},
        {"50 Hz hum", [] { return take(hum(50, 2, 0.2)); }},
        {"60 Hz hum", [] { return take(hum(60, 2, 0.2)); }},
        {"100 Hz hum over brown noise",
         [] { return plus(take(hum(100, 2, 0.05)), coloured(Colour::brown, 2.7, 0.02, 5)); }},
        {"white noise", [] { return take(coloured(Colour::white, 2.5, 0.05, 6)); }},
        {"pink noise", [] { return take(coloured(Colour::pink, 2.5, 0.05, 6)); }},
        {"brown noise", [] { return take(coloured(Colour::brown, 2.5, 0.05, 6)); }},
        {"a fan", [] { return take(plus(coloured(Colour::brown, 3, 0.05, 8), hum(100, 3, 0.01))); }},
        {"clicks",
         [] {
             // The gaps are uneven (0.7, 0.4 and 0.45 s), unlike the steady 0.25 s of the next
             // case.
             return take(clicks({0.2, 0.9, 1.3, 1.75}, 2, 0.5));
         }},
        {"clicks four a second",
         [] {
             return take(clicks({0.1, 0.35, 0.6, 0.85, 1.1, 1.35, 1.6, 1.85}, 2, 0.5));
         }},
        {"silence", [] { return take(Signal(samplesIn(1.5)), 0.002); }},
    };
    for (const auto& c : cases) {
        const auto evidence = SpeechEvidence::of(c.make());
        EXPECT_FALSE(evidence.holdsSpeech()) << c.name << ": " << shown(evidence);
        std::printf("%-36s %s\n", c.name.c_str(), shown(evidence).c_str());
    }
}

TEST(SpeechEvidenceTest, NothingOrLessThanAFrameHoldsNone) {
    // No samples at all, 160 samples of noise, and half a second of exact zeros without the hiss
    // that take() would add.
    const Signal cases[] = {{}, coloured(Colour::white, 0.01, 0.1, 9), Signal(samplesIn(0.5))};
    for (const auto& samples : cases) {
        const auto evidence = SpeechEvidence::of(samples);
        // Stricter than holdsSpeech() being false: the score itself must be exactly 0.
        EXPECT_EQ(evidence.score(), 0) << samples.size() << " samples: " << shown(evidence);
    }
}

}  // namespace
}  // namespace sonara
