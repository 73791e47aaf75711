/*
 * Checks that trimming removes the characters <, | and > from both ends of a text in whatever
 * order they come, and never from its middle.
 */
#include <gtest/gtest.h>

#include "engine/Core/Models/SpecialTokens.h"

namespace sonara {
namespace {

TEST(SpecialTokensTest, SpecialTokenDelimitersAreTrimmedAtTheEnds) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // A leading space ends the trimming at once.
    const Case cases[] = {
        // clang-format off
        {"<|en|>", "en"}, {"<|>|<", ""}, {"", ""}, {"hello", "hello"}, {"<|notimestamps|>", "notimestamps"},
        {"a<|>b", "a<|>b"}, {" <|en|> ", " <|en|> "}, {"<|0.00|>", "0.00"},
        // clang-format on
    };
    for (const auto& c : cases) EXPECT_EQ(trimmingSpecialTokenCharacters(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace sonara
