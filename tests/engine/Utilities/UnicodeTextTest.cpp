/*
 * Checks normalized, declared here by UnicodeText.h, against a table of raw UTF-8 strings and
 * their comparison forms.
 */
#include <gtest/gtest.h>

#include "engine/Utilities/UnicodeText.h"

namespace sonara {
namespace {

TEST(UnicodeTextTest, NormalizedIsTheComparisonForm) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // Lowercasing reaches beyond ASCII, as the French and Cyrillic rows show, and so does the
    // removal of punctuation such as the inverted question mark. Text with nothing but punctuation
    // becomes empty.
    const Case cases[] = {
        {"Hello, World - it's", "hello world its"},
        {"Well-known!", "well known"},
        {" Hello,", "hello"},
        {"", ""},
        {"?!.,;:", ""},
        {"a  ,  b", "a b"},
        {"\"Quoted\"\n", "quoted"},
        {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},  // ÉTÉ -> été
        {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\xC2\xBB",
         "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},  // Привет» -> привет
        {"\xC2\xBFQu\xC3\xA9?", "qu\xC3\xA9"},                 // ¿Qué?
        {"dogs", "dogs"},
        {"tab\tkept", "tab\tkept"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalized(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace sonara
