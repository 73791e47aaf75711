#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::tokenizer {

// The byte-level scheme of GPT-2 style vocabularies: every byte is spelt as one printable
// character in token texts (printable Latin-1 bytes as themselves, the rest from U+0100 on), and
// text is first split into words by the GPT-2 pattern
//   's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
// with Unicode letter, number and White_Space classes.
class ByteLevel {
public:
    // The token-text spelling of raw bytes.
    static std::string toChars(std::string_view bytes);
    // The raw bytes of a token text; nothing when a character is not one of the 256 byte characters.
    static std::optional<std::string> toBytes(std::string_view chars);

    // Appends the words of `text` in order; together they cover the text exactly. Ill-formed UTF-8
    // is kept and counts as neither letter, number nor space.
    static void split(std::string_view text, std::vector<std::string_view>& words);
};

}  // namespace platform::tokenizer
