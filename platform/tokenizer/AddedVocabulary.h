#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/tokenizer/Tokenizer.h"

namespace platform::tokenizer {

// A token of the file's "added_tokens": matched in the text before any other step.
struct AddedToken {
    TokenId id = 0;
    std::string content;
    bool special = false;
    bool lstrip = false;      // the match takes the whitespace before it
    bool rstrip = false;      // the match takes the whitespace after it
    bool singleWord = false;  // matched only where it is not part of a longer word
    bool normalized = false;  // matched in normalised text; the same text here, as nothing normalises
};

// The added tokens of a tokenizer, found in text leftmost first and longest first at one place.
class AddedVocabulary {
public:
    // Contents are non-empty; a content or id listed twice keeps its first token.
    explicit AddedVocabulary(std::vector<AddedToken> tokens);

    // The lookup tables hold views into the owned tokens: moving keeps them valid, copying would not.
    AddedVocabulary(AddedVocabulary&&) = default;
    AddedVocabulary& operator=(AddedVocabulary&&) = default;
    AddedVocabulary(const AddedVocabulary&) = delete;
    AddedVocabulary& operator=(const AddedVocabulary&) = delete;

    // A part of a text: plain text, or an added token (with the text it took, strips included).
    struct Piece {
        std::string_view text;
        std::optional<TokenId> id;
    };
    void split(std::string_view text, std::vector<Piece>& out) const;

    const AddedToken* byId(TokenId id) const;
    const AddedToken* byContent(std::string_view content) const;
    // The highest id of the added tokens; -1 when there are none.
    TokenId highestId() const;

private:
    struct Match {
        std::size_t start;
        std::size_t end;
        const AddedToken* token;
    };
    std::optional<Match> matchAt(std::string_view text, std::size_t pos, std::size_t floor) const;

    std::vector<AddedToken> tokens_;
    std::unordered_map<std::string_view, std::size_t> byContent_;  // views into tokens_
    std::unordered_map<TokenId, std::size_t> byId_;
    std::vector<std::size_t> lengths_;  // distinct content lengths, longest first
    std::array<bool, 256> firstBytes_{};
};

}  // namespace platform::tokenizer
