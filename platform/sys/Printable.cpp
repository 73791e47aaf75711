/*
 * Copies the text one byte at a time, passing plain bytes through and spelling the chosen ones as
 * hex escapes.
 */
#include "platform/sys/Printable.h"

#include <cstdio>

namespace platform::sys {

std::string printable(std::string_view text, Escape escape) {
    std::string out;
    out.reserve(text.size());
    const bool quotes = escape == Escape::controlsAndQuotes;
    for (const unsigned char c : text) {
        if (c >= 0x20 && c != 0x7f && !(quotes && (c == '\\' || c == '"'))) {
            out.push_back(static_cast<char>(c));
        } else {
            // Room for four characters and the closing NUL: a newline becomes \x0A.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    return out;
}

}  // namespace platform::sys
