#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform::tokenizer {

// Tells the dominant language of a text from the scripts of its letters. It knows only the
// languages a script gives away, the ones whose text is written without spaces between words:
// Han "zh", Hiragana and Katakana "ja" (Han letters count as "ja" once kana appear), Thai "th",
// Lao "lo" and Myanmar "my". Text dominated by any other script has no dominant language here.
class LanguageRecognizer {
public:
    // Adds the letters of `text` to the counts.
    void processString(std::string_view text);
    // The language whose letters outnumber every other script's; nothing when another script leads,
    // on a tie, or when there are no letters.
    std::optional<std::string> dominantLanguage() const;

private:
    std::map<int, std::size_t> letters_;  // letters per ICU script code
};

}  // namespace platform::tokenizer
