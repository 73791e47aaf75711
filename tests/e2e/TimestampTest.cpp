/*
 * Runs the tool once over a few spoken phrases, then checks the times in each JSON result against
 * the length of its recording and looks for the same text in the subtitle files. phrases, files
 * and seconds are parallel lists: entry i of each describes the same recording.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/e2e/SonaraCommand.h"
#include "tests/e2e/SpokenPhrases.h"
#include "tests/fixtures/TestFolder.h"

namespace parlo::e2e {
namespace {

constexpr double kTick = 0.02;  // one timestamp step

// A file that cannot be opened gives an empty string, so missing subtitles show up as failed
// starts_with checks.
std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Two phrases of each language in timestamp mode with word timings, written in every format.
TEST(Timestamps, SegmentsLieInsideTheAudioAndWordsMoveForward) {
    testing::TestFolder folder;
    std::vector<Phrase> phrases;
    for (const auto& phrase : heldOutPhrases()) {
        // Counts the phrases already kept in this language, so the first two of each are taken in
        // list order.
        const auto same = std::count_if(phrases.begin(), phrases.end(),
                                        [&](const Phrase& p) { return p.language == phrase.language; });
        if (same < 2) phrases.push_back(phrase);
    }
    std::vector<std::filesystem::path> files;
    std::vector<double> seconds;
    for (std::size_t i = 0; i < phrases.size(); ++i) {
        const auto audio = recorded(phrases[i]);
        files.push_back(folder / ("timed-" + std::to_string(i) + ".wav"));
        fixtures::writeWav(files.back().string(), audio);
        seconds.push_back(static_cast<double>(audio.frames()) / audio.sampleRate);
    }
    const auto out = folder / "out";
    std::filesystem::create_directory(out);
    // "all" is needed because the JSON, SRT and VTT files are all read below.
    const auto run = transcribe(files, out, "all", {"--word-timestamps"});
    // Stops here on failure, as resultFor would throw for results that were not written.
    ASSERT_EQ(run.exitCode, 0) << run.printed;

    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(phrases[i].text);
        const auto result = resultFor(files[i], out);
        const auto& segments = result.at("segments");
        ASSERT_FALSE(segments.empty());
        // Kept outside the segment loop so that word order is checked across segment borders too.
        // Equal starts pass; starting from 0 also rules out negative times.
        double lastWordStart = 0;
        std::size_t words = 0;
        for (const auto& segment : segments) {
            const double start = segment.at("start"), end = segment.at("end");
            EXPECT_GE(start, 0.0);
            EXPECT_LT(start, end);
            // Times move in whole steps, so an end may overshoot by one: a 1.5 second recording
            // allows up to 1.52.
            EXPECT_LE(end, seconds[i] + kTick);
            ASSERT_TRUE(segment.contains("words"));
            for (const auto& word : segment.at("words")) {
                const double wordStart = word.at("start"), wordEnd = word.at("end");
                EXPECT_LE(wordStart, wordEnd) << word.dump();
                EXPECT_GE(wordStart, lastWordStart) << word.dump();
                EXPECT_LE(wordEnd, seconds[i] + kTick) << word.dump();
                lastWordStart = wordStart;
                ++words;
            }
        }
        // Empty word lists would pass the loops above unnoticed.
        EXPECT_GE(words, 1u);
        // Whole-number division rounds the allowance down: 12 characters allow 3 edits, 11 allow
        // 2.
        EXPECT_LE(characterEdits(phrases[i].text, segmentText(result)), characterCount(phrases[i].text) / 4);

        const auto stem = files[i].stem().string();
        const auto srt = fileText(out / (stem + ".srt"));
        const auto vtt = fileText(out / (stem + ".vtt"));
        EXPECT_TRUE(srt.starts_with("1\n")) << srt;
        EXPECT_NE(srt.find(" --> "), std::string::npos) << srt;
        EXPECT_TRUE(vtt.starts_with("WEBVTT")) << vtt;
        EXPECT_NE(vtt.find(" --> "), std::string::npos) << vtt;
        // Reading with >> skips the spaces left by markers. Looking for one word keeps the check
        // independent of how the subtitles break their lines.
        std::istringstream firstText(spokenText(segments.front().at("text")));
        std::string firstWord;
        firstText >> firstWord;
        EXPECT_NE(srt.find(firstWord), std::string::npos) << srt;
        EXPECT_NE(vtt.find(firstWord), std::string::npos) << vtt;
    }
}

}  // namespace
}  // namespace parlo::e2e
