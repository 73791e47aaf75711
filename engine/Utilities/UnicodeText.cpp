/*
 * Reduces words to a form in which spelling variants compare equal, and counts characters as a
 * reader sees them. Both functions convert UTF-8 to ICU's UTF-16 strings first.
 */
#include "engine/Utilities/UnicodeText.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "support/TextBoundaries.h"

namespace sonara {

std::string normalized(std::string_view text) {
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    icu::UnicodeString kept;
    bool lastWasBlank = false;
    for (int32_t i = 0; i < unicode.length();) {
        UChar32 c = unicode.char32At(i);
        i += U16_LENGTH(c);
        // Must precede the punctuation test, which would drop the hyphen: "Well-known" becomes
        // "well known", while "don't" becomes "dont".
        if (c == u'-') c = u' ';
        // Skipping leaves lastWasBlank as it was, so "a , b" still collapses to "a b".
        if (u_ispunct(c)) continue;  // punctuation goes without a trace; its neighbours join
        const bool blank = c == u' ';
        if (blank && lastWasBlank) continue;
        lastWasBlank = blank;
        kept.append(c);
    }
    std::string utf8;
    kept.toUTF8String(utf8);
    return ferrox::trimmingWhitespaceAndNewlines(utf8);
}

std::size_t characterCount(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    const auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // Without an iterator the count falls back to code points: "e" plus a combining acute is then
    // 2 instead of 1.
    if (U_FAILURE(status)) return static_cast<std::size_t>(unicode.countChar32());
    characters->setText(unicode);
    std::size_t count = 0;
    for (auto end = characters->next(); end != icu::BreakIterator::DONE; end = characters->next()) ++count;
    return count;
}

}  // namespace sonara
