/*
 * Reads the list of recordings and turns an entry into audio at one rate and level. Each list line
 * is split at its first two tabs into a record; the record's file then goes through sox to 16 kHz
 * mono floats, which are scaled and padded with silence. A bad list line, a missing file or a
 * failed conversion throws std::runtime_error.
 */
#include "tests/e2e/PeopleRecordings.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "tests/e2e/SpokenPhrases.h"

namespace parlo::e2e {

std::vector<PersonRecording> peopleHeldOut() {
    const std::string name = "tests/e2e/people-held-out.tsv";
    std::ifstream in(std::string(PARLO_SOURCE_ROOT) + "/" + name);
    if (!in) throw std::runtime_error(name + " cannot be read");
    std::vector<PersonRecording> recordings;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line.starts_with('#')) continue;
        const auto first = line.find('\t');
        // Carries npos over when there is no first tab, so the one check below catches lines with
        // no tab and with a single one.
        const auto second = first == std::string::npos ? first : line.find('\t', first + 1);
        if (second == std::string::npos) throw std::runtime_error(name + ": bad line \"" + line + "\"");
        recordings.push_back(
            {line.substr(0, first), line.substr(first + 1, second - first - 1), line.substr(second + 1)});
    }
    return recordings;
}

fixtures::Audio personRecorded(const PersonRecording& recording) {
    const auto path = recording.file.string();
    if (!std::filesystem::exists(recording.file)) {
        throw std::runtime_error(path + " is not installed (scripts/install-deps.sh installs its package)");
    }
    // A headerless file cannot tell sox its format, so it is spelled out; other files describe
    // themselves.
    const std::string source = (recording.file.extension() == ".raw" ? "-t raw -r 16000 -e signed -b 16 -c 1 " : "") +
                               shellQuoted(path);
    int exitCode = 0;
    const std::string raw = runCommand("sox " + source + " -r 16000 -c 1 -t raw -e float -b 32 -", exitCode);
    if (exitCode != 0 || raw.empty()) throw std::runtime_error("sox could not read " + path);
    std::vector<float> samples(raw.size() / sizeof(float));
    std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));

    // Starts just above zero so that a recording of pure silence is not divided by zero.
    float peak = 1e-6f;
    for (const float x : samples) peak = std::max(peak, std::abs(x));
    constexpr std::size_t margin = 16000 / 4, shortest = 16160;
    fixtures::Audio audio;
    audio.interleaved.assign(margin, 0.0f);
    for (const float x : samples) audio.interleaved.push_back(x * 0.5f / peak);
    // A 0.4 s take has 6400 samples, 14400 with both margins, and is filled up to 16160; a take of
    // 2 s ends at 40000.
    audio.interleaved.resize(std::max(audio.interleaved.size() + margin, shortest), 0.0f);
    return audio;
}

}  // namespace parlo::e2e
