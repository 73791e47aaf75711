/*
 * Runs three text helpers over small tables and fixed strings and compares each result with the
 * exact text expected. The boundary table hands its helper a token counter as a callback, so the
 * minimum counts can be checked by counting words. Texts outside ASCII are spelled as UTF-8 byte
 * escapes, which keeps composed and decomposed forms apart in the source.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/TextBoundaries.h"

namespace ferrox {
namespace {

// One token per blank-separated word: easy to count by eye.
std::vector<int> wordTokens(const std::string& text) {
    std::vector<int> tokens;
    bool inWord = false;
    for (char c : text) {
        // Only the space character parts words, so "Line one here\nline" counts as three tokens:
        // the newline stays inside a word. The pushed value is irrelevant, the number of tokens is
        // what counts.
        if (c != ' ' && !inWord) tokens.push_back(0);
        inWord = c != ' ';
    }
    return tokens;
}

// With "Alpha. beta gamma delta" and a minimum of 3, the text up to the sentence end has one
// token, so the cut falls back to the last space, which leaves three.
TEST(TextBoundariesTest, LastNaturalBoundaryFallsBackClassByClass) {
    struct Case {
        std::string text;
        int minTokens;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"One two three. Four five", 3, "One two three."},
        {"One two three. Four five.  ", 3, "One two three. Four five."},
        // The last sentence end leaves too few tokens; earlier ones are never tried.
        {"One. Two three, four five", 3, "One. Two three,"},
        {"One two, three four. Five", 4, "One two, three four."},
        {"Alpha beta gamma \xE2\x80\x93 delta", 3, "Alpha beta gamma \xE2\x80\x93"},
        {"Alpha beta gamma - delta", 4, "Alpha beta gamma -"},
        {"Alpha. beta gamma delta", 3, "Alpha. beta gamma"},
        {"Line one here\nline two", 3, "Line one here"},
        {"Line one here\r\nline two", 3, "Line one here\r\nline"},
        {"Short. Text", 5, std::nullopt},
        {"word", 1, std::nullopt},
        {"", 0, std::nullopt},
        {"a b", 0, "a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lastNaturalBoundary(c.text, c.minTokens, wordTokens), c.expected) << c.text;
    }
}

// The count is an upper limit: of two trailing slashes, 1 removes one and 5 removes both, while
// zero and negative counts remove nothing.
TEST(TextBoundariesTest, TrimmingFromEnd) {
    struct Case {
        std::string text, character;
        int upto;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a//", "/", 1, "a/"},
        {"a//", "/", 5, "a"},
        {"a//", "/", 0, "a//"},
        {"a//", "/", -2, "a//"},
        {"///", "/", 5, ""},
        {"", "/", 3, ""},
        {"a/b", "/", 3, "a/b"},
        // Canonically equivalent forms of é are the same character.
        {"caf\xC3\xA9", "e\xCC\x81", 1, "caf"},
        {"cafe\xCC\x81", "\xC3\xA9", 1, "caf"},
        // A base letter with a combining mark is not the bare letter.
        {"cafe\xCC\x81", "e", 1, "cafe\xCC\x81"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trimmingFromEnd(c.text, c.character, c.upto), c.expected) << c.text << " / " << c.character;
    }
}

TEST(TextBoundariesTest, TrimmingWhitespaceAndNewlines) {
    EXPECT_EQ(trimmingWhitespaceAndNewlines("  \t\n text here \r\n"), "text here");
    EXPECT_EQ(trimmingWhitespaceAndNewlines("\xC2\xA0\xE3\x80\x80word\xE2\x80\xA8"), "word");
    EXPECT_EQ(trimmingWhitespaceAndNewlines(" \n "), "");
    EXPECT_EQ(trimmingWhitespaceAndNewlines("\xD0\x9F\xD1\x80\xD0\xB8"), "\xD0\x9F\xD1\x80\xD0\xB8");
}

}  // namespace
}  // namespace ferrox
