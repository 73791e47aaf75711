/*
 * Checks decoding of UTF-8 bytes, including broken ones, the sorting of single characters into
 * classes, and the trimming of blanks. Each test walks a table and compares the results with
 * values written out by hand.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/tokenizer/Unicode.h"

namespace platform::tokenizer {
namespace {

// The UTF-8 form of U+FFFD, the character that replaces bytes which cannot be decoded.
const std::string r = "\xEF\xBF\xBD";

// A cut-off sequence that was valid so far gives one replacement: E4 B8 lacks only its third byte.
// A byte that cannot continue what precedes it starts a new part, so ED A0 80 gives three: A0 may
// not follow ED, and neither A0 nor 80 can begin a character. The three functions must agree on
// the number of characters.
TEST(UnicodeTest, DecodesLossilyOneReplacementPerMaximalIllFormedPart) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
        std::size_t scalars;
    };
    const Case cases[] = {
        {"empty", "", "", 0},
        {"well-formed", "a\xC3\xA9中🎉", "aé中🎉", 4},
        {"a real U+FFFD stays", r, r, 1},
        {"truncated three-byte", "\xE4\xB8", r, 1},
        {"truncated then ASCII", "\xE4\xB8x", r + "x", 2},
        {"lone continuation bytes", "\x80\xBF", r + r, 2},
        {"overlong", "\xC0\xAF", r + r, 2},
        {"encoded surrogate", "\xED\xA0\x80", r + r + r, 3},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r, 4},
        {"truncated four-byte then well-formed",
         "\xF0\x9F\x8E"
         "ab",
         r + "ab", 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unicode::decodeLossy(c.bytes), c.text) << c.name;
        EXPECT_EQ(unicode::countScalars(c.bytes), c.scalars) << c.name;
        EXPECT_EQ(unicode::scalars(c.bytes).size(), c.scalars) << c.name;
    }
    // The literal is split because "a" is a hex digit and would otherwise be read as part of the
    // \xB8 escape.
    EXPECT_EQ(unicode::scalars("\xE4\xB8"
                               "a"),
              (std::u32string{U'\uFFFD', U'a'}));
}

TEST(UnicodeTest, ClassifiesCharacters) {
    struct Case {
        char32_t c;
        bool letter, number, whiteSpace, punctuation, spaceOrTab;
    };
    // The classes are not exhaustive: "+" and "$" are symbols and U+0301 is a combining mark, so
    // all five answers are false. A newline is white space but not a space separator, while the
    // no-break space is both.
    const Case cases[] = {
        {U'a', true, false, false, false, false},       {U'Ж', true, false, false, false, false},
        {U'中', true, false, false, false, false},      {U'7', false, true, false, false, false},
        {U'½', false, true, false, false, false},       {U' ', false, false, true, false, true},
        {U'\t', false, false, true, false, true},       {U'\n', false, false, true, false, false},
        {U'\u3000', false, false, true, false, true},   {U'\u00a0', false, false, true, false, true},
        {U'!', false, false, false, true, false},       {U'_', false, false, false, true, false},
        {U'«', false, false, false, true, false},       {U'。', false, false, false, true, false},
        {U'+', false, false, false, false, false},      {U'$', false, false, false, false, false},
        {U'\u0301', false, false, false, false, false},
    };
    for (const auto& c : cases) {
        // Prints the code point as a number, which also identifies characters that are invisible
        // in a log.
        SCOPED_TRACE(static_cast<unsigned>(c.c));
        EXPECT_EQ(unicode::isLetter(c.c), c.letter);
        EXPECT_EQ(unicode::isNumber(c.c), c.number);
        EXPECT_EQ(unicode::isWhiteSpace(c.c), c.whiteSpace);
        EXPECT_EQ(unicode::isPunctuation(c.c), c.punctuation);
        EXPECT_EQ(unicode::isSpaceSeparatorOrTab(c.c), c.spaceOrTab);
    }
}

TEST(UnicodeTest, TrimsSpaceSeparatorsAndTabsOnly) {
    struct Case {
        const char* text;
        const char* trimmed;
    };
    // Blanks inside the text stay, as in "a b", and a newline at either end stops the trimming, so
    // the last text comes back unchanged.
    const Case cases[] = {
        {"", ""}, {"   ", ""}, {" \t!\u3000", "!"}, {"\u00a0a b\t", "a b"}, {"\n.\n", "\n.\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unicode::trimSpaceSeparators(c.text), c.trimmed) << c.text;
    }
}

}  // namespace
}  // namespace platform::tokenizer
