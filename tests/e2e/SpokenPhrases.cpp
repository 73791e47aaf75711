/*
 * Turns phrases listed in tab-separated files into audio through external programs, and measures
 * how far a transcript lies from what was said. Audio goes from phraseList through speak and
 * recorded, optionally through withNoise, to writeCdQualityWav. On the way back spokenText removes
 * markers, and characterEdits compares code points after cleaned has evened out the spacing. The
 * functions share no state; every external program is run through runCommand, with free text and
 * paths passed through shellQuoted.
 */
#include "tests/e2e/SpokenPhrases.h"

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numbers>
#include <random>
#include <sstream>
#include <stdexcept>

namespace parlo::e2e {
namespace {

// Decodes UTF-8, which the input is expected to be: the lead byte tells how many continuation
// bytes follow, and each adds six bits. "д" is D0 B4: extra is 1, D0 & 0x1F leaves 0x10, and (0x10
// << 6) | 0x34 gives 0x434.
std::u32string codePoints(const std::string& text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
        char32_t value = extra == 0 ? lead : lead & (0x3F >> extra);
        // The size check keeps a sequence cut off at the end of the text from being read past it.
        for (int k = 1; k <= extra && i + k < text.size(); ++k) value = (value << 6) | (text[i + k] & 0x3F);
        out.push_back(value);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

std::u32string cleaned(const std::string& text) {
    std::u32string out;
    for (const char32_t c : codePoints(text)) {
        const bool space = c == U' ' || c == U'\t' || c == U'\n' || c == U'\r';
        // Skips leading white space and repeats, so at most one space is left at the end for the
        // pop_back below. "  two   hundred " becomes "two hundred", 11 code points.
        if (space && (out.empty() || out.back() == U' ')) continue;
        out.push_back(space ? U' ' : c);
    }
    if (!out.empty() && out.back() == U' ') out.pop_back();
    return out;
}

std::vector<Phrase> phraseList(const std::string& name) {
    std::ifstream in(std::string(PARLO_SOURCE_ROOT) + "/tests/e2e/" + name);
    if (!in) throw std::runtime_error("tests/e2e/" + name + " cannot be read");
    std::vector<Phrase> phrases;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        Phrase phrase;
        std::string speed, pitch;
        // The text is read last and up to the end of the line, so it may contain tabs itself. A
        // blank line or one with no text after the pitch is rejected.
        if (!std::getline(fields, phrase.language, '\t') || !std::getline(fields, phrase.voice, '\t') ||
            !std::getline(fields, speed, '\t') || !std::getline(fields, pitch, '\t') ||
            !std::getline(fields, phrase.text)) {
            throw std::runtime_error("tests/e2e/" + name + ": bad line \"" + line + "\"");
        }
        phrase.speed = std::stoi(speed);
        phrase.pitch = std::stoi(pitch);
        phrases.push_back(std::move(phrase));
    }
    return phrases;
}

}  // namespace

std::vector<Phrase> heldOutPhrases() { return phraseList("phrases.tsv"); }

std::vector<Phrase> unlikeTrainingPhrases() { return phraseList("phrases-unlike-training.tsv"); }

std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string runCommand(const std::string& command, int& exitCode) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string output;
    std::array<char, 4096> chunk{};
    // Appends by length, not as a C string, because speak reads raw samples through here and those
    // contain zero bytes.
    for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) output.append(chunk.data(), n);
    const int status = ::pclose(pipe);
    // The wait status is not the exit code itself; a shell that did not exit normally, such as one
    // ended by a signal, is reported as -1.
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

fixtures::Audio speak(const Phrase& phrase) {
    // sox strips the WAV header and emits bare 32-bit floats, so the bytes can be copied straight
    // into the samples.
    const std::string command = "espeak-ng -v " + shellQuoted(phrase.voice) + " -s " + std::to_string(phrase.speed) +
                                " -p " + std::to_string(phrase.pitch) + " --stdout " + shellQuoted(phrase.text) +
                                " | sox -t wav - -r 16000 -c 1 -t raw -e float -b 32 -";
    int exitCode = 0;
    const std::string raw = runCommand(command, exitCode);
    // A pipeline returns the status of its last command, here sox, so empty output is checked as
    // well.
    if (exitCode != 0 || raw.empty()) throw std::runtime_error("espeak-ng or sox failed: " + command);
    fixtures::Audio audio;
    // Only the samples are set; the sample rate stays the one fixtures::Audio starts with, which
    // has to match the 16000 Hz asked of sox.
    audio.interleaved.resize(raw.size() / sizeof(float));
    std::memcpy(audio.interleaved.data(), raw.data(), audio.interleaved.size() * sizeof(float));
    return audio;
}

fixtures::Audio recorded(const Phrase& phrase) {
    auto audio = speak(phrase);
    // At 16000 Hz this is 0.4 * 16000 = 6400 samples on each side.
    const auto padding = static_cast<std::size_t>(kRecordingSilence * audio.sampleRate);
    audio.interleaved.insert(audio.interleaved.begin(), padding, 0.0f);
    audio.interleaved.insert(audio.interleaved.end(), padding, 0.0f);
    return audio;
}

fixtures::Audio withNoise(fixtures::Audio audio, double snr, std::uint32_t seed) {
    double speech = 0;
    std::size_t loud = 0;
    for (const float x : audio.interleaved) {
        // Counting only the loud samples keeps the silence around a recording from lowering the
        // speech power, and with it the noise.
        if (std::abs(x) > 1e-4f) speech += static_cast<double>(x) * x, ++loud;
    }
    // Silent or empty audio has no speech to set a ratio against, and the mean below would divide
    // by zero.
    if (loud == 0) return audio;
    speech /= static_cast<double>(loud);
    // Box-Muller on the Mersenne Twister's raw output: std::normal_distribution differs between libraries.
    std::mt19937 random(seed);
    // The added half keeps the result strictly between 0 and 1, so the logarithm below never
    // receives 0.
    const auto uniform = [&random] { return (static_cast<double>(random()) + 0.5) / 4294967296.0; };
    std::vector<double> noise(audio.interleaved.size());
    double brown = 0, power = 0;
    for (auto& n : noise) {
        n = std::sqrt(-2 * std::log(uniform())) * std::cos(2 * std::numbers::pi * uniform());
        if (seed % 2 == 1) n = brown = 0.99 * brown + n;  // leaky: no drift over a long recording
        power += n * n;
    }
    // The wanted noise power is the speech power divided by 10^(snr/10); dividing that by the
    // noise's measured power and taking the root gives a factor for amplitudes. With speech at
    // 0.04, snr 10 and raw noise at 1, the noise power becomes 0.004 and the factor about 0.063.
    const double scale = std::sqrt(speech / std::pow(10.0, snr / 10) / (power / static_cast<double>(noise.size())));
    float peak = 0;
    for (std::size_t i = 0; i < noise.size(); ++i) {
        audio.interleaved[i] += static_cast<float>(noise[i] * scale);
        peak = std::max(peak, std::abs(audio.interleaved[i]));
    }
    if (peak > 0.99f) {
        // Speech and noise shrink together, so the ratio between them stays as asked.
        for (auto& x : audio.interleaved) x *= 0.99f / peak;
    }
    return audio;
}

void writeCdQualityWav(const std::filesystem::path& path, const fixtures::Audio& audio) {
    const auto source = path.string() + ".16k.wav";
    fixtures::writeWav(source, audio, fixtures::WavEncoding::float32);
    int exitCode = 0;
    runCommand("sox " + shellQuoted(source) + " -r 44100 -c 2 -b 16 " + shellQuoted(path.string()), exitCode);
    // Removed before the status is checked, so that a failed conversion leaves no intermediate
    // file behind.
    std::filesystem::remove(source);
    if (exitCode != 0) throw std::runtime_error("sox could not write " + path.string());
}

std::size_t characterEdits(const std::string& expected, const std::string& heard) {
    const auto a = cleaned(expected), b = cleaned(heard);
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    // Edit distance kept in a single row: before pass i, row[j] is the distance between the first
    // i - 1 characters of a and the first j of b. diagonal saves the upper-left value that the
    // pass overwrites. If a is empty the loop is skipped and the result is b's length.
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1] ? 1 : 0)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::size_t characterCount(const std::string& text) { return cleaned(text).size(); }

std::string spokenText(const std::string& segmentText) {
    std::string out;
    for (std::size_t at = 0; at < segmentText.size();) {
        const auto open = segmentText.find("<|", at);
        const auto close = open == std::string::npos ? std::string::npos : segmentText.find("|>", open + 2);
        // A marker that never closes is kept as text, together with all that follows it.
        if (close == std::string::npos) {
            out += segmentText.substr(at);
            break;
        }
        // The space stands in for the marker so that words on either side do not run together:
        // "one<|0.80|>two" gives "one two".
        out += segmentText.substr(at, open - at) + " ";
        at = close + 2;
    }
    return out;
}

}  // namespace parlo::e2e
