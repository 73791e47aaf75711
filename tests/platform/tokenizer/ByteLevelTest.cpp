/*
 * Checks the mapping between bytes and printable characters in both directions, then the splitting
 * of text into words. The mapping is tried on all 256 byte values and on a few fixed spellings. In
 * the splitting table the words of a case, joined together, give its text back: white space and
 * ill-formed bytes are kept, not dropped.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/tokenizer/ByteLevel.h"
#include "platform/tokenizer/Unicode.h"

namespace platform::tokenizer {
namespace {

TEST(ByteLevelTest, EveryByteHasItsOwnPrintableCharacter) {
    std::set<std::string> seen;
    for (int b = 0; b < 256; ++b) {
        const std::string byte(1, static_cast<char>(b));
        const std::string chars = ByteLevel::toChars(byte);
        EXPECT_EQ(unicode::countScalars(chars), 1u) << b;
        // The insertion fails for a character already seen, so two bytes with the same spelling
        // are caught here.
        EXPECT_TRUE(seen.insert(chars).second) << b;
        EXPECT_EQ(ByteLevel::toBytes(chars), byte) << b;
    }
    struct Case {
        std::string bytes;
        std::string chars;
    };
    const Case cases[] = {
        {" ", "\xC4\xA0"},   // Ġ
        {"\n", "\xC4\x8A"},  // Ċ
        {"A~", "A~"},
        {"\xAD", "\xC5\x83"},                          // the soft hyphen is not printable: Ń
        {"\xE4\xB8\xAD", "\xC3\xA4\xC2\xB8\xC5\x83"},  // 中 as three byte characters
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ByteLevel::toChars(c.bytes), c.chars);
        EXPECT_EQ(ByteLevel::toBytes(c.chars), c.bytes);
    }
    // Neither 中 nor a plain space stands for a byte, and one such character leaves the whole text
    // without a result.
    EXPECT_EQ(ByteLevel::toBytes("中"), std::nullopt);
    EXPECT_EQ(ByteLevel::toBytes("a b"), std::nullopt);
}

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string_view> views;
    ByteLevel::split(text, views);
    return {views.begin(), views.end()};
}

TEST(ByteLevelTest, SplitsTextLikeTheGpt2Pattern) {
    using W = std::vector<std::string>;
    struct Case {
        const char* text;
        W expected;
    };
    // A run of white space leaves its last character to what follows: the three spaces in "a   b"
    // become "  " and " b". Only an ordinary space joins the next word; a line break there stands
    // alone. Contractions match in lower case only, and in "?'s" the punctuation run takes the
    // apostrophe first.
    const Case cases[] = {
        {"", {}},
        {"Hello world", {"Hello", " world"}},
        {"don't stop", {"don", "'t", " stop"}},
        {"we'll they're I've 'sup", {"we", "'ll", " they", "'re", " I", "'ve", " '", "sup"}},
        {"it'S", {"it", "'", "S"}},
        {"?'s", {"?'", "s"}},
        {"a   b", {"a", "  ", " b"}},
        {"a\n\n\nb", {"a", "\n\n", "\n", "b"}},
        {"a\tb", {"a", "\t", "b"}},
        {"end   ", {"end", "   "}},
        {" \n x", {" \n", " x"}},
        {"abc123 45", {"abc", "123", " 45"}},
        {"x!!! ?? y", {"x", "!!!", " ??", " y"}},
        {"Привет, мир", {"Привет", ",", " мир"}},
        {"a\u00a0b", {"a", "\u00a0", "b"}},
        {"a \u3000b", {"a", " ", "\u3000", "b"}},
        {"日本語です", {"日本語です"}},
        {"Ⅻ½ x", {"Ⅻ½", " x"}},
        {"🎉🎉 ok", {"🎉🎉", " ok"}},
        {"a\xFF\xFE b", {"a", "\xFF\xFE", " b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(words(c.text), c.expected) << c.text;
    }
}

}  // namespace
}  // namespace platform::tokenizer
