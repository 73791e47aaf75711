/*
 * Counts letters per script and maps the script with the strictly highest count to a language
 * code. Counts add up over calls to processString and are not reset, so an unrelated text needs a
 * new object.
 */
#include "platform/tokenizer/LanguageRecognizer.h"

#include <unicode/uscript.h>

#include "platform/tokenizer/Unicode.h"

namespace platform::tokenizer {
namespace {

std::optional<std::string> languageOf(int script) {
    switch (script) {
        case USCRIPT_HAN: return "zh";
        case USCRIPT_HIRAGANA:
        case USCRIPT_KATAKANA: return "ja";
        case USCRIPT_THAI: return "th";
        case USCRIPT_LAO: return "lo";
        case USCRIPT_MYANMAR: return "my";
        default: return std::nullopt;
    }
}

}  // namespace

void LanguageRecognizer::processString(std::string_view text) {
    for (const char32_t c : unicode::scalars(text)) {
        if (!unicode::isLetter(c)) continue;
        UErrorCode status = U_ZERO_ERROR;
        const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
        if (U_SUCCESS(status)) ++letters_[script];
    }
}

std::optional<std::string> LanguageRecognizer::dominantLanguage() const {
    // Japanese writes with kana and Han together; Hiragana stands for both kana in the count.
    std::map<int, std::size_t> counts = letters_;
    const auto kana = counts[USCRIPT_HIRAGANA] + counts[USCRIPT_KATAKANA];
    counts.erase(USCRIPT_KATAKANA);
    counts[USCRIPT_HIRAGANA] = kana;
    // With 3 Hiragana, 2 Katakana and 6 Han letters, Hiragana becomes 11 and the answer is "ja";
    // kept apart, Han would lead 6 to 5 and give "zh".
    if (kana > 0) {
        counts[USCRIPT_HIRAGANA] += counts[USCRIPT_HAN];
        counts.erase(USCRIPT_HAN);
    }
    int best = USCRIPT_INVALID_CODE;
    std::size_t bestCount = 0;
    bool tie = false;
    for (const auto& [script, count] : counts) {
        if (count > bestCount) {
            best = script;
            bestCount = count;
            // A higher count cancels an earlier tie: 4, 4, 7 has a winner, while 4, 7, 7 has none.
            tie = false;
        } else if (count == bestCount && count > 0) {
            tie = true;
        }
    }
    if (bestCount == 0 || tie) return std::nullopt;
    return languageOf(best);
}

}  // namespace platform::tokenizer
