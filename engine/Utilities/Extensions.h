#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

// Small helpers the engine's parts share.
namespace sonara {

// Every case of an enumeration, in declaration order; each enumeration specialises it.
template <typename Enum>
inline constexpr std::array<Enum, 0> allCases{};

// `text` without the special-token delimiters "<", "|" and ">" at either end; the ones inside stay.
std::string trimmingSpecialTokenCharacters(std::string_view text);

// The comparison form of a word: lower-cased (locale-independent), "-" turned into a blank, Unicode
// punctuation removed, runs of blanks collapsed to one, white space trimmed from both ends.
std::string normalized(std::string_view text);

// The number of user-perceived characters (extended grapheme clusters) of UTF-8 text.
std::size_t characterCount(std::string_view text);

// The support module's path resolution: "~" expanded, relative paths joined to the working folder.
std::string resolveAbsolutePath(std::string_view path);

}  // namespace sonara
