/*
 * Finds the offset of the first bracket that nests deeper than the limit, in one pass without
 * recursion, ignoring brackets inside strings.
 */
#include "platform/sys/JsonNesting.h"

namespace platform::sys {

std::optional<std::size_t> jsonNestingBeyond(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false, escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // For "[[1]]" and limit 1, the second bracket makes depth 2 and 1 is returned.
            if (++depth > limit) return i;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return std::nullopt;
}

}  // namespace platform::sys
