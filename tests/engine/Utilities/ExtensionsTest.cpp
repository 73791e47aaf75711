/*
 * Checks three string helpers: normalized, which makes text comparable,
 * trimmingSpecialTokenCharacters, which strips token delimiters from the ends, and
 * resolveAbsolutePath. The tests are independent tables or direct calls and share no state.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/Utilities/Extensions.h"

namespace sonara {
namespace {

TEST(ExtensionsTest, NormalizedIsTheComparisonForm) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // In the first row the comma and apostrophe vanish, the hyphen turns into a space, and the
    // three spaces this leaves collapse into one. Outer whitespace goes, but a tab inside the text
    // stays.
    const Case cases[] = {
        {"Hello, World - it's", "hello world its"},
        {"Well-known!", "well known"},
        {" Hello,", "hello"},
        {"", ""},
        {"?!.,;:", ""},
        {"a  ,  b", "a b"},
        {"\"Quoted\"\n", "quoted"},
        {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},                     // ÉTÉ -> été
        {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\xC2\xBB", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},  // Привет» -> привет
        {"\xC2\xBFQu\xC3\xA9?", "qu\xC3\xA9"},                          // ¿Qué?
        {"dogs", "dogs"},
        {"tab\tkept", "tab\tkept"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalized(c.text), c.expected) << c.text;
}

TEST(ExtensionsTest, SpecialTokenDelimitersAreTrimmedAtTheEnds) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // Trimming works on single characters, not on whole delimiters, so "<|>|<" vanishes entirely.
    // It stops at the first other character: inner delimiters stay, and a leading space shields
    // the ones behind it.
    const Case cases[] = {
        {"<|en|>", "en"}, {"<|>|<", ""}, {"", ""}, {"hello", "hello"}, {"<|notimestamps|>", "notimestamps"},
        {"a<|>b", "a<|>b"}, {" <|en|> ", " <|en|> "}, {"<|0.00|>", "0.00"},
    };
    for (const auto& c : cases) EXPECT_EQ(trimmingSpecialTokenCharacters(c.text), c.expected) << c.text;
}

TEST(ExtensionsTest, ResolveAbsolutePathForwardsToTheSupportModule) {
    const auto cwd = std::filesystem::current_path().string();
    EXPECT_EQ(resolveAbsolutePath("/abs/path"), "/abs/path");
    EXPECT_EQ(resolveAbsolutePath("models/tiny"), cwd + "/models/tiny");
    // Without a usable HOME there is no expected value to build, so the tilde case is left out.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        EXPECT_EQ(resolveAbsolutePath("~/models"), std::string(home) + "/models");
    }
}

}  // namespace
}  // namespace sonara
