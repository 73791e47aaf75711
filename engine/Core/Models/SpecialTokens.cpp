/*
 * Strips delimiters from special-token texts and filters special ids out of token lists, returning
 * new values and leaving the input unchanged.
 */
#include "engine/Core/Models/SpecialTokens.h"

#include <algorithm>
#include <iterator>

#include "engine/Core/Models/EngineDefaults.h"

namespace sonara {

std::string trimmingSpecialTokenCharacters(std::string_view text) {
    const auto first = text.find_first_not_of(Constants::specialTokenCharacters);
    // Empty text, or text made only of delimiters, ends here, before the positions are used.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(Constants::specialTokenCharacters);
    // For "<|en|>", first is 2 and last is 3, so two characters remain: "en".
    return std::string(text.substr(first, last - first + 1));
}

std::vector<std::int64_t> textTokens(std::span<const std::int64_t> tokens, std::int64_t specialTokenBegin) {
    std::vector<std::int64_t> kept;
    kept.reserve(tokens.size());
    std::copy_if(tokens.begin(), tokens.end(), std::back_inserter(kept),
                 [specialTokenBegin](std::int64_t token) { return token < specialTokenBegin; });
    return kept;
}

}  // namespace sonara
