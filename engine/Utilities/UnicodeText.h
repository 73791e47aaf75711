#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Unicode forms and measures of UTF-8 text.
namespace sonara {

// The comparison form of a word: lower-cased (locale-independent), "-" turned into a blank, Unicode
// punctuation removed, runs of blanks collapsed to one, white space trimmed from both ends.
std::string normalized(std::string_view text);

// The number of user-perceived characters (extended grapheme clusters) of UTF-8 text.
std::size_t characterCount(std::string_view text);

}  // namespace sonara
