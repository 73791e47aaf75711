#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/fixtures/AudioFixtures.h"

// Recordings of people that Debian packages install (scripts/install-deps.sh), held out of the model's training:
// what its users sound like, unlike espeak-ng's voices.
namespace parlo::e2e {

struct PersonRecording {
    std::string language;  // "en" or "ru"
    std::filesystem::path file;
    std::string text;  // lower case without punctuation, as the model writes
};

// tests/e2e/people-held-out.tsv: language, file and text, tab-separated; lines starting with '#' are comments.
// Written by tools/train/real.py --e2e-list from the trainer's held-out entries only.
std::vector<PersonRecording> peopleHeldOut();

// The recording at 16 kHz mono as the trainer measures it (tools/train/evaluate_engine.py): its peak at half of
// full scale, a quarter second of silence on each side, and longer than the second or less that the engine does
// not transcribe, as the app pads its short takes. TIDIGITS' headerless .raw files are 16-bit 16 kHz mono. Throws
// std::runtime_error when the file is missing or sox cannot read it.
fixtures::Audio personRecorded(const PersonRecording& recording);

}  // namespace parlo::e2e
