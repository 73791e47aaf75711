/*
 * Pins the built-in constants to literal values, so an edit to a table or a default shows up as a
 * failure here. The language tables are checked from both sides: chosen names must give their
 * codes, and chosen codes must appear in the code set.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "engine/Core/Models/EngineDefaults.h"

namespace sonara {
namespace {

// Several names may share one code, as "burmese" and "myanmar" both give "my", so 112 names and
// 100 codes are no contradiction.
TEST(ConstantsTest, LanguageTableHas112NamesAnd100Codes) {
    EXPECT_EQ(Constants::languages().size(), 112u);
    EXPECT_EQ(Constants::languageCodes().size(), 100u);
    const std::map<std::string, std::string> lookups = {
        {"burmese", "my"},  {"myanmar", "my"},   {"moldavian", "ro"},  {"moldovan", "ro"},       {"romanian", "ro"},
        {"javanese", "jw"}, {"hawaiian", "haw"}, {"cantonese", "yue"}, {"haitian creole", "ht"}, {"haitian", "ht"},
        {"mandarin", "zh"}, {"castilian", "es"}, {"valencian", "ca"},  {"english", "en"},        {"russian", "ru"},
    };
    for (const auto& [name, code] : lookups) EXPECT_EQ(Constants::languages().at(name), code) << name;
    for (const char* code : {"haw", "yue", "jw", "en", "ru"})
        EXPECT_EQ(Constants::languageCodes().count(code), 1u) << code;
    EXPECT_EQ(Constants::languageCodes().count("jv"), 0u);
    for (const auto& [name, code] : Constants::languages()) {
        EXPECT_TRUE(code.size() == 2 || code == "haw" || code == "yue") << name;
    }
}

TEST(ConstantsTest, FixedValues) {
    EXPECT_EQ(Constants::maxTokenContext, 224);
    EXPECT_EQ(Constants::defaultLanguageCode, "en");
    EXPECT_EQ(Constants::defaultAudioReadFrameSize, 1323000u);
    EXPECT_EQ(Constants::defaultWindowSamples, 480000);
    // Integer division would hide a remainder, so this is checked before the quotient of 30.
    EXPECT_EQ(Constants::defaultWindowSamples % 16000, 0);
    EXPECT_EQ(Constants::defaultWindowSamples / 16000, 30);
    EXPECT_EQ(Constants::defaultRemoteConfigName, "config.json");
    EXPECT_EQ(Constants::defaultRemoteEndpoint(), "https://huggingface.co");
    EXPECT_EQ(Constants::specialTokenCharacters, "<|>");
}

// A hex escape absorbs the hex digits that follow it, so a digit or a letter from a to f can't
// directly follow one in these literals.
TEST(ConstantsTest, PunctuationSetsHoldTheirCodePoints) {
    EXPECT_EQ(Constants::defaultPrependPunctuations, "\"'\xE2\x80\x9C\xC2\xA1\xC2\xBF([{-");
    EXPECT_EQ(Constants::defaultAppendPunctuations,
              "\"'.\xE3\x80\x82,\xEF\xBC\x8C!\xEF\xBC\x81?\xEF\xBC\x9F:\xEF\xBC\x9A\xE2\x80\x9D)]}\xE3\x80\x81");
}

}  // namespace
}  // namespace sonara
