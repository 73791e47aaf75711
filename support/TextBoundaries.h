#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Where text may be cut, and trimming at its ends.
namespace ferrox {

using TokenEncoder = std::function<std::vector<int>(const std::string&)>;

// The longest leading part of `text` that ends at a sentence end (". ! ?" or a line break), else at
// a clause break (", ; : -" or the en dash), else before the last blank, and still holds at least
// `minTokenCount` tokens; nothing when no candidate does.
std::optional<std::string> lastNaturalBoundary(std::string_view text, int minTokenCount, const TokenEncoder& encode);

// `text` with up to `upto` copies of `character` (one user-perceived character, compared under
// canonical equivalence) removed from its end.
std::string trimmingFromEnd(std::string_view text, std::string_view character, int upto);

// `text` without white space and line breaks (Unicode's) at either end.
std::string trimmingWhitespaceAndNewlines(std::string_view text);

}  // namespace ferrox
