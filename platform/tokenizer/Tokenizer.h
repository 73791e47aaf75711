#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::tokenizer {

using TokenId = std::int64_t;

// A text tokenizer as the engine uses it. Every operation is const and may be called from several
// threads at once.
class Tokenizer {
public:
    virtual ~Tokenizer() = default;

    // The ids of a text, with the special tokens the tokenizer's template adds around it.
    virtual std::vector<TokenId> encode(std::string_view text) const = 0;
    // The text of ids, special tokens kept; ids the tokenizer does not know are skipped.
    virtual std::string decode(std::span<const TokenId> ids) const = 0;
    // The id of a token text exactly as the vocabulary spells it; nothing when it is not there.
    virtual std::optional<TokenId> tokenToId(std::string_view token) const = 0;
    // The token text of an id; nothing when no token has it.
    virtual std::optional<std::string> idToToken(TokenId id) const = 0;
    // One past the highest id of the vocabulary, added tokens included.
    virtual std::size_t vocabularySize() const = 0;
};

}  // namespace platform::tokenizer
