/*
 * Walks UTF-8 text one scalar at a time and builds lossy decoding, scalar lists, counts, trimming
 * and character classes on that walk. Ill-formed bytes come out of it as a negative value, which
 * each caller skips, counts or turns into U+FFFD. Nothing here keeps state between calls.
 */
#include "platform/tokenizer/Unicode.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace platform::tokenizer::unicode {
namespace {

// Calls `body(scalar, start, end)` for every scalar. An ill-formed part spans one maximal
// ill-formed subsequence (ICU's reading, the one Unicode recommends) and is reported as a negative
// scalar.
template <typename Body>
void forEachScalar(std::string_view utf8, Body&& body) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const std::size_t length = utf8.size();
    std::size_t i = 0;
    while (i < length) {
        const std::size_t start = i;
        UChar32 c;
        // Advances i past the scalar or the ill-formed part, so the loop ends and [start, i) is
        // exactly what was read.
        U8_NEXT(s, i, length, c);
        body(c, start, i);
    }
}

char32_t orReplacement(UChar32 c) { return c < 0 ? replacementCharacter : static_cast<char32_t>(c); }

// A code point has one general category; U_MASK turns it into a single bit, so one mask can test a
// whole group.
bool inCategories(char32_t c, std::uint32_t mask) { return (U_MASK(u_charType(static_cast<UChar32>(c))) & mask) != 0; }

}  // namespace

void appendUtf8(char32_t scalar, std::string& out) {
    char buffer[U8_MAX_LENGTH];
    std::size_t length = 0;
    // The macro does not check its input: the caller must pass a valid scalar, which takes at most
    // four bytes.
    U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(scalar));
    out.append(buffer, length);
}

void appendLossy(std::string_view bytes, std::string& out) {
    out.reserve(out.size() + bytes.size());
    std::size_t runStart = 0;  // start of the well-formed bytes not yet copied
    forEachScalar(bytes, [&](UChar32 c, std::size_t start, std::size_t end) {
        // Well-formed bytes are copied in runs, only when an ill-formed part or the end is
        // reached: "a", 0xFF, "b" copies "a", adds U+FFFD, sets runStart to 2 and leaves "b" for
        // the tail.
        if (c >= 0) return;
        out.append(bytes.substr(runStart, start - runStart));
        appendUtf8(replacementCharacter, out);
        runStart = end;
    });
    out.append(bytes.substr(runStart));
}

std::string decodeLossy(std::string_view bytes) {
    std::string out;
    appendLossy(bytes, out);
    return out;
}

std::u32string scalars(std::string_view utf8) {
    std::u32string out;
    // Every scalar takes at least one byte, so the byte count is an upper bound.
    out.reserve(utf8.size());
    forEachScalar(utf8, [&](UChar32 c, std::size_t, std::size_t) { out.push_back(orReplacement(c)); });
    return out;
}

std::size_t countScalars(std::string_view utf8) {
    std::size_t count = 0;
    forEachScalar(utf8, [&](UChar32, std::size_t, std::size_t) { ++count; });
    return count;
}

bool isLetter(char32_t c) { return inCategories(c, U_GC_L_MASK); }

bool isNumber(char32_t c) { return inCategories(c, U_GC_N_MASK); }

bool isWhiteSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool isPunctuation(char32_t c) { return inCategories(c, U_GC_P_MASK); }

bool isSpaceSeparatorOrTab(char32_t c) { return c == U'\t' || inCategories(c, U_GC_ZS_MASK); }

std::string_view trimSpaceSeparators(std::string_view utf8) {
    // The size doubles as "nothing kept yet", since no scalar starts there. For " a b" plus a tab,
    // first becomes 1 and last 4, giving "a b".
    std::size_t first = utf8.size();
    std::size_t last = 0;
    forEachScalar(utf8, [&](UChar32 c, std::size_t start, std::size_t end) {
        if (isSpaceSeparatorOrTab(orReplacement(c))) return;
        if (first == utf8.size()) first = start;
        last = end;
    });
    return first == utf8.size() ? std::string_view{} : utf8.substr(first, last - first);
}

}  // namespace platform::tokenizer::unicode
