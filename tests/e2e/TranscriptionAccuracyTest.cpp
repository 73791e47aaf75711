#include <gtest/gtest.h>

#include <map>

#include "tests/e2e/SonaraCommand.h"
#include "tests/e2e/SpokenPhrases.h"
#include "tests/fixtures/TestFolder.h"

namespace parlo::e2e {
namespace {

struct LanguageScore {
    std::size_t edits = 0, characters = 0, phrases = 0, detected = 0;
    std::string misheard;  // "said -> heard" lines, for the failure message
};

// Every held-out phrase as its own file through one run of the tool, the language left to detection.
TEST(TranscriptionAccuracy, HeldOutPhrasesAreHeardInTheirLanguage) {
    testing::TestFolder folder;
    const auto phrases = heldOutPhrases();
    std::vector<std::filesystem::path> files;
    for (std::size_t i = 0; i < phrases.size(); ++i) {
        files.push_back(folder / ("phrase-" + std::to_string(i) + ".wav"));
        fixtures::writeWav(files.back().string(), recorded(phrases[i]));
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
        ::testing::Test::RecordProperty("cer_" + language, std::to_string(errorRate));
        ::testing::Test::RecordProperty("language_" + language,
                                        std::to_string(score.detected) + "/" + std::to_string(score.phrases));
        EXPECT_LE(errorRate, 0.10) << score.misheard;
        EXPECT_GE(detection, 0.95) << score.misheard;
    }
}

}  // namespace
}  // namespace parlo::e2e
