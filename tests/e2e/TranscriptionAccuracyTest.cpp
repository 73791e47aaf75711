#include <gtest/gtest.h>

#include <map>

#include "tests/e2e/SonaraCommand.h"
#include "tests/e2e/SpokenPhrases.h"
#include "tests/fixtures/TestFolder.h"

namespace parlo::e2e {
namespace {

struct LanguageScore {
    std::size_t edits = 0, characters = 0, phrases = 0, detected = 0, empty = 0;
    std::string misheard;  // "said -> heard" lines, for the failure message
};

struct PhraseSet {
    std::string name;
    std::vector<Phrase> (*phrases)();
    bool asUsersRecord;  // under noise at 10 dB, in 44.1 kHz stereo files; else clean 16 kHz mono
    double errorRate, detection;
    bool everyPhraseHeard;
};

void PrintTo(const PhraseSet& set, std::ostream* out) { *out << set.name; }

class TranscriptionAccuracy : public ::testing::TestWithParam<PhraseSet> {};

// Every phrase as its own file through one run of the tool, with its default options, the language left to
// detection.
TEST_P(TranscriptionAccuracy, PhrasesAreHeardInTheirLanguage) {
    const auto& set = GetParam();
    testing::TestFolder folder;
    const auto phrases = set.phrases();
    std::vector<std::filesystem::path> files;
    for (std::size_t i = 0; i < phrases.size(); ++i) {
        files.push_back(folder / ("phrase-" + std::to_string(i) + ".wav"));
        if (set.asUsersRecord) {
            writeCdQualityWav(files.back(), withNoise(recorded(phrases[i]), 10.0, static_cast<std::uint32_t>(i)));
        } else {
            fixtures::writeWav(files.back().string(), recorded(phrases[i]));
        }
    }
    const auto out = folder / "out";
    std::filesystem::create_directory(out);
    const auto run = transcribe(files, out, "json", {"--without-timestamps"});
    ASSERT_EQ(run.exitCode, 0) << run.printed;

    std::map<std::string, LanguageScore> scores;
    for (std::size_t i = 0; i < phrases.size(); ++i) {
        const auto result = resultFor(files[i], out);
        const std::string heard = result.at("text");
        auto& score = scores[phrases[i].language];
        const auto edits = characterEdits(phrases[i].text, heard);
        if (edits > 0) {
            const std::string detected = result.at("language");
            score.misheard += "  " + phrases[i].text + " -> " + heard + " [" + detected + "]\n";
        }
        score.edits += edits;
        score.characters += characterCount(phrases[i].text);
        score.phrases += 1;
        score.detected += result.at("language") == phrases[i].language ? 1 : 0;
        score.empty += characterCount(heard) == 0 ? 1 : 0;
        // The tool prints each transcript on standard output.
        const auto begin = heard.find_first_not_of(' ');
        if (begin != std::string::npos) {
            EXPECT_NE(run.printed.find(heard.substr(begin)), std::string::npos) << heard;
        }
    }
    for (const std::string language : {"en", "ru"}) {
        SCOPED_TRACE(language);
        const auto& score = scores[language];
        ASSERT_GT(score.phrases, 0u);
        const double errorRate = static_cast<double>(score.edits) / static_cast<double>(score.characters);
        const double detection = static_cast<double>(score.detected) / static_cast<double>(score.phrases);
        RecordProperty("cer_" + language, std::to_string(errorRate));
        RecordProperty("language_" + language, std::to_string(score.detected) + "/" + std::to_string(score.phrases));
        RecordProperty("empty_" + language, std::to_string(score.empty));
        EXPECT_LE(errorRate, set.errorRate) << score.misheard;
        EXPECT_GE(detection, set.detection) << score.misheard;
        if (set.everyPhraseHeard) {
            EXPECT_EQ(score.empty, 0u) << score.misheard;
        }
    }
}

// Phrases unlike the model's training, under noise, are what a user's dictation is like: no more than 0.08 of
// their characters misheard in either language.
INSTANTIATE_TEST_SUITE_P(PhraseSets, TranscriptionAccuracy,
                         ::testing::Values(PhraseSet{"HeldOut", heldOutPhrases, false, 0.10, 0.95, false},
                                           PhraseSet{"UnlikeTraining", unlikeTrainingPhrases, true, 0.08, 0.97, true}),
                         [](const ::testing::TestParamInfo<PhraseSet>& info) { return info.param.name; });

}  // namespace
}  // namespace parlo::e2e
