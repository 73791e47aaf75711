#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 and character classes as the tokenizer and the engine's word splitting need them.
namespace platform::tokenizer::unicode {

inline constexpr char32_t replacementCharacter = U'\uFFFD';

// Appends `bytes` as well-formed UTF-8: each maximal ill-formed part becomes one U+FFFD.
void appendLossy(std::string_view bytes, std::string& out);
std::string decodeLossy(std::string_view bytes);

// The scalars of a UTF-8 text, ill-formed parts read as U+FFFD the way `decodeLossy` does.
std::u32string scalars(std::string_view utf8);
std::size_t countScalars(std::string_view utf8);

void appendUtf8(char32_t scalar, std::string& out);

bool isLetter(char32_t c);       // general category L
bool isNumber(char32_t c);       // general category N
bool isWhiteSpace(char32_t c);   // the White_Space property
bool isPunctuation(char32_t c);  // general categories Pc, Pd, Ps, Pe, Pi, Pf, Po
// A space separator (general category Zs) or the tab character.
bool isSpaceSeparatorOrTab(char32_t c);

// The text without leading and trailing space separators and tabs.
std::string_view trimSpaceSeparators(std::string_view utf8);

}  // namespace platform::tokenizer::unicode
