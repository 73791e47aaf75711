/*
 * Splits text around added tokens and looks tokens up by id and by content. The split tests build
 * a vocabulary from tokens made by hand, run split() and compare the pieces flattened into one
 * string, which shows the boundaries and the stretches left as plain text together.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/tokenizer/AddedVocabulary.h"

namespace platform::tokenizer {
namespace {

// The pieces of a split, written as "text" for plain text and "[id:text]" for an added token.
std::string pieces(const AddedVocabulary& vocabulary, std::string_view text) {
    std::vector<AddedVocabulary::Piece> out;
    vocabulary.split(text, out);
    std::string written;
    for (const auto& piece : out) {
        if (!written.empty()) written += "|";
        written += piece.id ? "[" + std::to_string(*piece.id) + ":" + std::string(piece.text) + "]"
                            : std::string(piece.text);
    }
    return written;
}

AddedToken token(TokenId id, std::string content) {
    AddedToken t;
    t.id = id;
    t.content = std::move(content);
    return t;
}

TEST(AddedVocabularyTest, FindsTokensLeftmostAndLongestFirst) {
    const AddedVocabulary vocabulary({token(1, "<|a|>"), token(2, "<|a|><|b|>"), token(3, "<|"), token(4, "é")});
    struct Case {
        const char* text;
        const char* expected;
    };
    // The longest token at a position wins, so "<|a|><|b|>" is token 2 and not token 1 with a
    // rest. In "<|a|<|a|>" token 1 fails at the start and the shorter token 3 matches; the plain
    // text after it is "a|", and the second bar in the expected string is the separator.
    const Case cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"<|a|>", "[1:<|a|>]"},
        {"x<|a|><|b|>y", "x|[2:<|a|><|b|>]|y"},
        {"<|a|<|a|>", "[3:<|]|a||[1:<|a|>]"},
        {"café<|a|>é", "caf|[4:é]|[1:<|a|>]|[4:é]"},
        {"<<<", "<<<"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pieces(vocabulary, c.text), c.expected) << c.text;
    }
}

TEST(AddedVocabularyTest, StripsAndWordRulesFollowTheTokenFlags) {
    AddedToken left = token(1, "<L>");
    left.lstrip = true;
    AddedToken right = token(2, "<R>");
    right.rstrip = true;
    AddedToken word = token(3, "cat");
    word.singleWord = true;
    const AddedVocabulary vocabulary({left, right, word});
    struct Case {
        const char* text;
        const char* expected;
    };
    // A strip draws the neighbouring white space, U+3000 included, into the token's own piece. The
    // single word token needs a non-word character or the edge of the text on both sides; Cyrillic
    // letters and the underscore count as word characters.
    const Case cases[] = {
        {"a \t<L> b", "a|[1: \t<L>]| b"},     {"a <R> \n b", "a |[2:<R> \n ]|b"},
        {"<R>  <L>x", "[2:<R>  ]|[1:<L>]|x"},  // the left strip stops at the previous token
        {"a\u3000<L>", "a|[1:\u3000<L>]"},    {"cat", "[3:cat]"},
        {"a cat.", "a |[3:cat]|."},           {"concat cats cat_", "concat cats cat_"},
        {"кот cat", "кот |[3:cat]"},          {"котcat", "котcat"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pieces(vocabulary, c.text), c.expected) << c.text;
    }
}

TEST(AddedVocabularyTest, LooksUpByIdAndContent) {
    // Ids repeat as well as contents: id 7 leads to its first token, while "<y>" is still found by
    // content.
    const AddedVocabulary vocabulary({token(7, "<x>"), token(8, "<x>"), token(7, "<y>")});
    ASSERT_NE(vocabulary.byContent("<x>"), nullptr);
    EXPECT_EQ(vocabulary.byContent("<x>")->id, 7);  // the first of a repeated content wins
    EXPECT_EQ(vocabulary.byId(7)->content, "<x>");
    EXPECT_EQ(vocabulary.byId(8)->content, "<x>");
    EXPECT_EQ(vocabulary.byContent("<y>")->id, 7);
    EXPECT_EQ(vocabulary.byContent("<z>"), nullptr);
    EXPECT_EQ(vocabulary.byId(9), nullptr);
}

}  // namespace
}  // namespace platform::tokenizer
