#include <gtest/gtest.h>

#include <map>

#include "tests/e2e/PeopleRecordings.h"
#include "tests/e2e/SonaraCommand.h"
#include "tests/e2e/SpokenPhrases.h"
#include "tests/fixtures/TestFolder.h"

namespace parlo::e2e {
namespace {

struct LanguageScore {
    std::size_t edits = 0, characters = 0, phrases = 0, detected = 0, empty = 0;
    std::string misheard;  // "said -> heard" lines, for the failure message
};

// What one recording of a set says.
struct Said {
    std::string language, text;
};

// Writes each of the set's recordings into `folder` as its own file, appending it to `files`, and returns what
// each says in the same order.
using Recorder = std::vector<Said> (*)(const std::filesystem::path& folder, std::vector<std::filesystem::path>& files);

// The highest share of characters misheard and the lowest share of recordings taken for their own language.
struct Bound {
    double errorRate, detection;
};

struct PhraseSet {
    std::string name;
    Recorder record;
    Bound en, ru;
    bool everyPhraseHeard;
};

void PrintTo(const PhraseSet& set, std::ostream* out) { *out << set.name; }

// Clean 16 kHz mono.
std::vector<Said> recordCleanly(const std::filesystem::path& folder, std::vector<std::filesystem::path>& files) {
    std::vector<Said> said;
    for (const auto& phrase : heldOutPhrases()) {
        files.push_back(folder / ("phrase-" + std::to_string(said.size()) + ".wav"));
        fixtures::writeWav(files.back().string(), recorded(phrase));
        said.push_back({phrase.language, phrase.text});
    }
    return said;
}

// Under noise at 10 dB, in 44.1 kHz stereo files, as users record.
std::vector<Said> recordAsUsersDo(const std::filesystem::path& folder, std::vector<std::filesystem::path>& files) {
    std::vector<Said> said;
    for (const auto& phrase : unlikeTrainingPhrases()) {
        const auto seed = static_cast<std::uint32_t>(said.size());
        files.push_back(folder / ("phrase-" + std::to_string(said.size()) + ".wav"));
        writeCdQualityWav(files.back(), withNoise(recorded(phrase), 10.0, seed));
        said.push_back({phrase.language, phrase.text});
    }
    return said;
}

// People's own recordings, at one level and padded as the trainer measures them.
std::vector<Said> recordPeople(const std::filesystem::path& folder, std::vector<std::filesystem::path>& files) {
    std::vector<Said> said;
    for (const auto& recording : peopleHeldOut()) {
        files.push_back(folder / ("person-" + std::to_string(said.size()) + ".wav"));
        fixtures::writeWav(files.back().string(), personRecorded(recording));
        said.push_back({recording.language, recording.text});
    }
    return said;
}

class TranscriptionAccuracy : public ::testing::TestWithParam<PhraseSet> {};

// Every recording as its own file through one run of the tool, with its default options, the language left to
// detection.
TEST_P(TranscriptionAccuracy, PhrasesAreHeardInTheirLanguage) {
    const auto& set = GetParam();
    testing::TestFolder folder;
    std::vector<std::filesystem::path> files;
    const auto phrases = set.record(folder.path(), files);
    ASSERT_EQ(files.size(), phrases.size());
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
    for (const auto& [language, bound] : {std::pair{"en", set.en}, std::pair{"ru", set.ru}}) {
        SCOPED_TRACE(language);
        const auto& score = scores[language];
        ASSERT_GT(score.phrases, 0u);
        const double errorRate = static_cast<double>(score.edits) / static_cast<double>(score.characters);
        const double detection = static_cast<double>(score.detected) / static_cast<double>(score.phrases);
        RecordProperty(std::string("cer_") + language, std::to_string(errorRate));
        RecordProperty(std::string("language_") + language,
                       std::to_string(score.detected) + "/" + std::to_string(score.phrases));
        RecordProperty(std::string("empty_") + language, std::to_string(score.empty));
        EXPECT_LE(errorRate, bound.errorRate) << score.misheard;
        EXPECT_GE(detection, bound.detection) << score.misheard;
        if (set.everyPhraseHeard) {
            EXPECT_EQ(score.empty, 0u) << score.misheard;
        }
    }
}

// The sets and their bounds, {character error at most, language right at least} in English and in Russian.
// Phrases unlike the model's training, under noise, come as a user's recordings would; espeak-ng's voices are not
// the users', though, so a model that has learnt people may mishear up to 0.15 of their characters.
INSTANTIATE_TEST_SUITE_P(
    PhraseSets, TranscriptionAccuracy,
    ::testing::Values(PhraseSet{"HeldOut", recordCleanly, {0.10, 0.95}, {0.10, 0.95}, false},
                      PhraseSet{"UnlikeTraining", recordAsUsersDo, {0.15, 0.92}, {0.10, 0.97}, true}),
    [](const ::testing::TestParamInfo<PhraseSet>& info) { return info.param.name; });

// People (tests/e2e/people-held-out.tsv: English read speech, digits and single words, Russian read sentences),
// whom the bundled model hears poorly yet: bounds a little above what it scores (0.80 / 0.71 of the characters
// misheard, language right in 17 of 21 English and 32 of 32 Russian recordings), so that a worse model fails; a
// tone in place of the speech scores 1.01 / 0.96. Raised as better models are bundled (models/README.md). A suite
// of its own, so that it runs beside the others.
INSTANTIATE_TEST_SUITE_P(People, TranscriptionAccuracy,
                         ::testing::Values(PhraseSet{"HeldOut", recordPeople, {0.82, 0.80}, {0.76, 0.93}, false}),
                         [](const ::testing::TestParamInfo<PhraseSet>& info) { return info.param.name; });

}  // namespace
}  // namespace parlo::e2e
