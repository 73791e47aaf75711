/*
 * Feeds text to a LanguageRecognizer and checks which language it names from the script that
 * dominates. In these cases Latin and Cyrillic text, like text without letters, names none.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/tokenizer/LanguageRecognizer.h"

namespace platform::tokenizer {
namespace {

TEST(LanguageRecognizerTest, TellsTheLanguageFromTheDominantScript) {
    struct Case {
        const char* text;
        std::optional<std::string> language;
    };
    // Mixed text goes by the larger count: "OK 我们今天去公园" has 2 Latin letters against 7 Han
    // characters.
    const Case cases[] = {
        {"", std::nullopt},
        {"123 !?", std::nullopt},
        {"Hello world", std::nullopt},
        {"Привет мир", std::nullopt},
        {"我们今天去公园散步。", "zh"},
        {"OK 我们今天去公园", "zh"},
        {"東京は日本の首都です", "ja"},  // more Han than kana, still Japanese
        {"カタカナ", "ja"},
        {"สวัสดีครับ", "th"},
        {"ສະບາຍດີ", "lo"},
        {"မင်္ဂလာပါ", "my"},
        {"Hello world 你好", std::nullopt},
        {"ab中文", std::nullopt},  // a tie names no language
    };
    for (const auto& c : cases) {
        // Counts add up over calls, so each case needs a recognizer of its own.
        LanguageRecognizer recognizer;
        recognizer.processString(c.text);
        EXPECT_EQ(recognizer.dominantLanguage(), c.language) << c.text;
    }
}

TEST(LanguageRecognizerTest, CountsEveryProcessedString) {
    LanguageRecognizer recognizer;
    recognizer.processString("中文");
    EXPECT_EQ(recognizer.dominantLanguage(), "zh");
    // 19 Latin letters now outnumber the 2 Han characters counted before.
    recognizer.processString(" and more English words");
    EXPECT_EQ(recognizer.dominantLanguage(), std::nullopt);
}

}  // namespace
}  // namespace platform::tokenizer
