#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace platform::sys {

// How deep JSON from outside may nest. The files we read nest a handful of levels; a parser or a document
// walks nesting recursively, so a text nested hundreds of thousands deep would overflow the stack.
inline constexpr std::size_t maxJsonNesting = 256;

// The offset at which `text` opens more than `limit` arrays or objects at once, or nothing when it never
// does. Brackets inside strings (escapes included) do not count; the text need not be valid JSON.
std::optional<std::size_t> jsonNestingBeyond(std::string_view text, std::size_t limit = maxJsonNesting);

}  // namespace platform::sys
