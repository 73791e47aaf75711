#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/fixtures/AudioFixtures.h"

// Speech made at test time with espeak-ng from the committed list of phrases the model never trained on.
namespace parlo::e2e {

struct Phrase {
    std::string language;  // "en" or "ru"
    std::string voice;     // espeak-ng voice with its variant, "ru+m4"
    int speed = 160;       // words per minute
    int pitch = 50;
    std::string text;
};

// tests/e2e/phrases.tsv: language, voice, speed, pitch and text, tab-separated. Numbers and word orders held out
// of training, spoken with the voice variant held out of it.
std::vector<Phrase> heldOutPhrases();
// tests/e2e/phrases-unlike-training.tsv, in the same form: phrases built unlike any training phrase (held-out
// numbers in other wordings than the plain one, held-out word sequences, voice variants training never uses).
// Both lists are written by tools/train/evaluate.py.
std::vector<Phrase> unlikeTrainingPhrases();

// The phrase spoken at 16 kHz, mono. Throws std::runtime_error when espeak-ng or sox fail.
fixtures::Audio speak(const Phrase& phrase);

// The phrase as a held key records it: spoken, with `kRecordingSilence` seconds of silence before and after.
// The engine decodes no window of a recording of one second or less, and a short word spoken fast is shorter.
constexpr double kRecordingSilence = 0.4;
fixtures::Audio recorded(const Phrase& phrase);

// `audio` with noise added whose power is `snr` dB below that of the speech (the samples above 1e-4): white
// noise for an even `seed`, brown for an odd one, the same for the same seed on every machine. Scaled down
// where the sum would clip.
fixtures::Audio withNoise(fixtures::Audio audio, double snr, std::uint32_t seed);

// Writes mono `audio` as a 16-bit 44.1 kHz stereo file, as recorders and editors save speech, resampled by sox.
// Throws std::runtime_error when sox fails.
void writeCdQualityWav(const std::filesystem::path& path, const fixtures::Audio& audio);

// Characters (Unicode code points) to insert, delete or replace to turn `heard` into `expected`, after
// both are trimmed and their inner white space is collapsed to single spaces.
std::size_t characterEdits(const std::string& expected, const std::string& heard);
// The length of `text` in code points after the same clean-up.
std::size_t characterCount(const std::string& text);

// A segment's text without its special-token markers (timestamps such as "<|1.20|>", end of text): what was
// heard.
std::string spokenText(const std::string& segmentText);

// Runs a shell command and returns what it printed on standard output; `exitCode` receives its status.
std::string runCommand(const std::string& command, int& exitCode);
std::string shellQuoted(const std::string& text);

}  // namespace parlo::e2e
