#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <optional>

#include "tests/e2e/SonaraCommand.h"
#include "tests/e2e/SpokenPhrases.h"
#include "tests/fixtures/TestFolder.h"

namespace parlo::e2e {
namespace {

struct Placed {
    std::string text;
    double start = 0, end = 0;  // seconds in the recording
};

// About three minutes of Russian phrases with silences of six to eleven seconds between them, so that
// voice-activity chunking cuts it into several windows of a few phrases each.
std::vector<Placed> recordLongAudio(const std::filesystem::path& file) {
    fixtures::Audio recording;
    std::vector<Placed> placed;
    std::size_t index = 0;
    for (const auto& phrase : heldOutPhrases()) {
        if (phrase.language != "ru") continue;
        const auto audio = speak(phrase);
        const double gap = 6.0 + static_cast<double>(index++ * 7 % 11) * 0.5;
        recording.interleaved.resize(recording.interleaved.size() + static_cast<std::size_t>(gap * 16000), 0.0f);
        const double start = static_cast<double>(recording.frames()) / 16000;
        recording.interleaved.insert(recording.interleaved.end(), audio.interleaved.begin(), audio.interleaved.end());
        placed.push_back({phrase.text, start, static_cast<double>(recording.frames()) / 16000});
    }
    recording.interleaved.resize(recording.interleaved.size() + 2 * 16000, 0.0f);
    fixtures::writeWav(file.string(), recording);
    return placed;
}

TEST(LongRecording, ChunkedAtSilencesAndHeardInOrderAtTheRightTimes) {
    testing::TestFolder folder;
    const auto file = folder / "long.wav";
    const auto placed = recordLongAudio(file);
    ASSERT_GT(placed.back().end, 150.0);
    const auto out = folder / "out";
    std::filesystem::create_directory(out);
    const auto run = transcribe({file}, out, "json", {"--chunking-strategy", "vad"});
    ASSERT_EQ(run.exitCode, 0) << run.printed;
    const auto result = resultFor(file, out);

    double lastStart = -1;
    for (const auto& segment : result.at("segments")) {
        EXPECT_GE(segment.at("start").get<double>(), lastStart) << segment.dump();
        lastStart = segment.at("start");
    }
    // Each segment belongs to the phrase its time span overlaps most (phrases widened by a second): a window
    // (a chunk's first, or one after a seek) may begin seconds of silence before its first phrase, and that
    // phrase's segment starts with the window, since the timestamp-mode prompt ends with <|0.00|>.
    std::vector<std::string> heard(placed.size());
    for (const auto& segment : result.at("segments")) {
        const double start = segment.at("start"), end = segment.at("end");
        double best = 0;
        std::optional<std::size_t> owner;
        for (std::size_t i = 0; i < placed.size(); ++i) {
            // Zero for a segment of no length inside the widened phrase: it still belongs there.
            const double overlap = std::min(end, placed[i].end + 1.0) - std::max(start, placed[i].start - 1.0);
            if (overlap >= 0 && (!owner || overlap > best)) best = overlap, owner = i;
        }
        const auto text = spokenText(segment.at("text"));
        if (owner) {
            heard[*owner] += text;
        } else {
            EXPECT_EQ(text, "") << "heard in a silence: " << segment.dump();
        }
    }
    // Each phrase is heard where it was spoken: what the segments at its time say is nearer (in character edits)
    // to it than to any other phrase, and nearer than nothing at all. A wrong offset and a lost, repeated or
    // displaced phrase fail this. The error rate is bounded as well: chunking and windows of several phrases must
    // not lose much of what the model hears in the phrases one by one.
    std::size_t edits = 0, characters = 0;
    for (std::size_t i = 0; i < placed.size(); ++i) {
        const auto& phrase = placed[i];
        SCOPED_TRACE(phrase.text);
        const std::size_t own = characterEdits(phrase.text, heard[i]);
        EXPECT_LT(own, characterCount(phrase.text)) << heard[i];
        for (const auto& other : placed) {
            if (&other == &phrase) continue;
            EXPECT_LT(own, characterEdits(other.text, heard[i])) << heard[i] << " | nearer to: " << other.text;
        }
        edits += own;
        characters += characterCount(phrase.text);
    }
    const double errorRate = static_cast<double>(edits) / static_cast<double>(characters);
    RecordProperty("cer_long_recording", std::to_string(errorRate));
    EXPECT_LE(errorRate, 0.10);

    if (HasFailure()) {
        std::cout << "phrases:\n";
        for (const auto& phrase : placed) {
            std::cout << "  " << phrase.start << " - " << phrase.end << ": " << phrase.text << "\n";
        }
        std::cout << "segments:\n";
        for (const auto& segment : result.at("segments")) {
            std::cout << "  " << segment.at("start") << " - " << segment.at("end") << ": "
                      << segment.at("text").get<std::string>() << "\n";
        }
    }
}

}  // namespace
}  // namespace parlo::e2e
