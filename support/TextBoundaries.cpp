/*
 * Finds cut points by walking back through UTF-8 bytes, and trims ends by whole code points or by
 * grapheme clusters. The boundary search tries sentence ends, then clause breaks, then the last
 * blank, and returns the first trimmed prefix that the caller's encoder finds long enough. Only
 * the removal of a repeated character goes through ICU, since it compares user-perceived
 * characters after normalizing them.
 */
#include "support/TextBoundaries.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace ferrox {
namespace {

bool isWhitespaceOrNewline(char32_t c) {
    switch (c) {
        // clang-format off
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x202F: case 0x205F: case 0x3000: case 0x2028: case 0x2029:
            return true;
        default:
            // The range stops at U+200A, so the zero-width space U+200B counts as text.
            return c >= 0x2000 && c <= 0x200A;
            // clang-format on
    }
}

// Decodes the code point that starts at `i`; malformed bytes decode as themselves, one byte long.
char32_t decodeAt(std::string_view s, std::size_t i, std::size_t& length) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xE2 >> 4 is 0xE, so three bytes. A stray continuation byte
    // such as 0x80 fits no pattern and counts as one.
    length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (length == 1 || i + length > s.size()) {
        length = 1;
        return c;
    }
    // The shift leaves just the lead byte's payload bits. For E2 80 93 the mask is 0x0F, and cp
    // goes from 0x2 to 0x80 to 0x2013.
    char32_t cp = c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

// The start of the code point that ends just before `end`.
std::size_t previousStart(std::string_view s, std::size_t end) {
    // Needs an end above zero, or the subtraction wraps. The walk back covers at most four bytes,
    // the longest UTF-8 sequence.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    return start;
}

constexpr std::string_view enDash = "\xE2\x80\x93";

bool isSentenceEnd(std::string_view text, std::size_t i) {
    const char c = text[i];
    // A CR LF pair is one character and is not a bare line break.
    return c == '.' || c == '!' || c == '?' || (c == '\n' && (i == 0 || text[i - 1] != '\r'));
}

bool isClauseBreak(std::string_view text, std::size_t i) {
    const char c = text[i];
    // substr clips at the end of the text, so a cut-off en dash just compares unequal.
    return c == ',' || c == ';' || c == ':' || c == '-' || text.substr(i, enDash.size()) == enDash;
}

// The byte position of the last boundary character of a class, or npos; multi-byte boundary
// characters are tested at their first byte.
template <typename IsBoundary>
std::size_t lastBoundary(std::string_view text, IsBoundary isBoundary) {
    for (std::size_t i = text.size(); i > 0;) {
        i = previousStart(text, i);
        if (isBoundary(text, i)) return i;
    }
    return std::string_view::npos;
}

icu::UnicodeString nfc(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    // Without a normalizer the text is returned as it came, and comparisons then see its raw code
    // units.
    if (U_FAILURE(status)) return text;
    auto result = normalizer->normalize(text, status);
    return U_FAILURE(status) ? text : result;
}

}  // namespace

std::string trimmingWhitespaceAndNewlines(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end) {
        std::size_t length = 0;
        if (!isWhitespaceOrNewline(decodeAt(text, begin, length))) break;
        begin += length;
    }
    while (end > begin) {
        const std::size_t start = previousStart(text, end);
        std::size_t length = 0;
        // A sequence that does not reach exactly to end is malformed and stops the trimming.
        if (!isWhitespaceOrNewline(decodeAt(text, start, length)) || start + length != end) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::optional<std::string> lastNaturalBoundary(std::string_view text, int minTokenCount, const TokenEncoder& encode) {
    auto enoughTokens = [&](const std::string& candidate) {
        // The comparison is signed, so a minimum of zero or less accepts even an empty candidate.
        return static_cast<long>(encode(candidate).size()) >= minTokenCount;
    };
    // Only the last boundary of each class is tried. With one token per word and a minimum of 2,
    // "One. Two, three" first yields "One.", which is too short, then "One. Two,".
    for (auto isBoundary : {&isSentenceEnd, &isClauseBreak}) {
        const auto at = lastBoundary(text, isBoundary);
        if (at == std::string_view::npos) continue;
        std::size_t length = 0;
        decodeAt(text, at, length);
        // The boundary character stays in the candidate, so the en dash needs all three of its
        // bytes counted.
        auto candidate = trimmingWhitespaceAndNewlines(text.substr(0, at + length));
        if (enoughTokens(candidate)) return candidate;
    }
    const auto blank = text.rfind(' ');
    if (blank != std::string_view::npos) {
        auto candidate = trimmingWhitespaceAndNewlines(text.substr(0, blank));
        if (enoughTokens(candidate)) return candidate;
    }
    return std::nullopt;
}

std::string trimmingFromEnd(std::string_view text, std::string_view character, int upto) {
    if (upto <= 0 || text.empty()) return std::string(text);
    icu::UnicodeString string = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    const icu::UnicodeString target = nfc(
        icu::UnicodeString::fromUTF8(icu::StringPiece(character.data(), static_cast<int32_t>(character.size()))));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> graphemes(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return std::string(text);
    int32_t end = string.length();
    // The iterator keeps a reference to string, which must stay unchanged while it is in use.
    graphemes->setText(string);
    for (int remaining = upto; remaining > 0 && end > 0; --remaining) {
        // Steps back one cluster at a time: "a!!!" with upto 2 moves end from 4 to 3 to 2 and
        // leaves "a!".
        const int32_t start = graphemes->preceding(end);
        if (start == icu::BreakIterator::DONE) break;
        icu::UnicodeString last;
        string.extractBetween(start, end, last);
        if (nfc(last) != target) break;
        end = start;
    }
    std::string result;
    string.tempSubStringBetween(0, end).toUTF8String(result);
    return result;
}

}  // namespace ferrox
