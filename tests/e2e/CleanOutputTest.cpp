// What users get back from `sonara`: texts and subtitles without the model's control tokens, no cues made
// of silence, and the same output for the same input on every run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/SonaraCommand.h"
#include "tests/e2e/SpokenPhrases.h"
#include "tests/fixtures/TestFolder.h"

namespace parlo::e2e {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The first held-out phrase of a language, as a held key records it, written to `file`; its length in seconds.
double writePhrase(const fs::path& file, const std::string& language, std::string& text) {
    for (const auto& phrase : heldOutPhrases()) {
        if (phrase.language != language) continue;
        const auto audio = recorded(phrase);
        fixtures::writeWav(file.string(), audio);
        text = phrase.text;
        return static_cast<double>(audio.frames()) / audio.sampleRate;
    }
    throw std::runtime_error("no held-out phrase in " + language);
}

TEST(CleanOutput, TextsAndSubtitlesHoldNoControlTokensWhileSegmentTokensKeepThem) {
    testing::TestFolder folder;
    std::vector<fs::path> files;
    for (const char* language : {"en", "ru"}) {
        std::string text;
        files.push_back(folder / (std::string("clean-") + language + ".wav"));
        writePhrase(files.back(), language, text);
    }
    for (const bool words : {false, true}) {
        SCOPED_TRACE(words ? "word timings" : "segments");
        const auto out = folder / (words ? "words" : "segments");
        fs::create_directory(out);
        const auto run = transcribe(files, out, "all",
                                    words ? std::vector<std::string>{"--word-timestamps"} : std::vector<std::string>{});
        ASSERT_EQ(run.exitCode, 0) << run.printed;
        EXPECT_EQ(run.printed.find("<|"), std::string::npos) << run.printed;
        for (const auto& file : files) {
            const auto stem = file.stem().string();
            for (const char* extension : {".srt", ".vtt", ".txt", ".json"}) {
                const auto written = contents(out / (stem + extension));
                EXPECT_FALSE(written.empty()) << stem << extension;
                EXPECT_EQ(written.find("<|"), std::string::npos) << stem << extension << ":\n" << written;
            }
            // The segments' token lists still hold the prompt's special tokens (start of transcript first).
            const auto result = resultFor(file, out);
            ASSERT_FALSE(result.at("segments").empty());
            EXPECT_EQ(result.at("segments").front().at("tokens").front().get<std::int64_t>(), 50258);
        }
    }
}

TEST(CleanOutput, SilenceAroundAPhraseGivesNoSegment) {
    testing::TestFolder folder;
    const auto phraseFile = folder / "phrase.wav";
    std::string text;
    writePhrase(phraseFile, "ru", text);
    // Two minutes: 70 s of silence, the phrase, silence to the end.
    const auto phrase = recorded(heldOutPhrases().front());
    fixtures::Audio recording;
    for (const auto& p : heldOutPhrases()) {
        if (p.text != text) continue;
        const auto spoken = recorded(p);
        recording.interleaved.assign(70 * 16000, 0.0f);
        recording.interleaved.insert(recording.interleaved.end(), spoken.interleaved.begin(), spoken.interleaved.end());
        recording.interleaved.resize(120 * 16000, 0.0f);
    }
    const double phraseStart = 70, phraseEnd = 70 + static_cast<double>(phrase.frames()) / 16000;
    const auto file = folder / "mostly-silent.wav";
    fixtures::writeWav(file.string(), recording);
    const auto out = folder / "out";
    fs::create_directory(out);
    const auto run = transcribe({file}, out, "all");
    ASSERT_EQ(run.exitCode, 0) << run.printed;
    const auto result = resultFor(file, out);
    ASSERT_FALSE(result.at("segments").empty());
    for (const auto& segment : result.at("segments")) {
        // A window holding the phrase starts with the window, up to 30 s before the phrase.
        EXPECT_GT(segment.at("end").get<double>(), phraseStart) << segment.dump();
        EXPECT_LT(segment.at("start").get<double>(), phraseEnd) << segment.dump();
    }
    EXPECT_LE(characterEdits(text, segmentText(result)), characterCount(text) / 4) << segmentText(result);
}

TEST(CleanOutput, TheSameInputGivesTheSameTextEvenWhenEveryWindowFallsBack) {
    testing::TestFolder folder;
    std::vector<fs::path> files;
    for (const char* language : {"en", "ru"}) {
        std::string text;
        files.push_back(folder / (std::string("again-") + language + ".wav"));
        writePhrase(files.back(), language, text);
    }
    // An average log-probability below 0 always falls back: every window ends at the highest temperature.
    const std::vector<std::string> options{"--log-prob-threshold", "0", "--first-token-log-prob-threshold", "none"};
    std::vector<std::vector<std::string>> printed;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto out = folder / ("run" + std::to_string(attempt));
        fs::create_directory(out);
        const auto run = transcribe(files, out, "txt", options);
        ASSERT_EQ(run.exitCode, 0) << run.printed;
        // Lines come in the order the files finish, each naming its file.
        std::vector<std::string> lines;
        std::istringstream in(run.printed);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        printed.push_back(lines);
    }
    EXPECT_EQ(printed[0], printed[1]);
    EXPECT_EQ(printed[0].size(), files.size());
}

}  // namespace
}  // namespace parlo::e2e
