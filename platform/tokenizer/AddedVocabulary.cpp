/*
 * Cuts a text into plain pieces and added tokens. The constructor indexes the tokens by id and
 * content and prepares two shortcuts: which bytes can start a token, and which lengths occur.
 * split walks the text with them and calls matchAt where a token could begin; matchAt looks up
 * each length, checks word boundaries and widens the match over whitespace. The pieces are views
 * into the caller's text, which must outlive them.
 */
#include "platform/tokenizer/AddedVocabulary.h"

#include <unicode/utf8.h>

#include <algorithm>

#include "platform/tokenizer/Unicode.h"

namespace platform::tokenizer {
namespace {

const auto* bytesOf(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

// The scalar before `pos`, or nothing at the start of the text.
std::optional<char32_t> scalarBefore(std::string_view text, std::size_t pos) {
    if (pos == 0) return std::nullopt;
    auto offset = static_cast<std::int32_t>(pos);
    UChar32 c;
    U8_PREV(bytesOf(text), 0, offset, c);
    return c < 0 ? unicode::replacementCharacter : static_cast<char32_t>(c);
}

std::optional<char32_t> scalarAt(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return std::nullopt;
    UChar32 c;
    U8_NEXT(bytesOf(text), pos, text.size(), c);
    return c < 0 ? unicode::replacementCharacter : static_cast<char32_t>(c);
}

bool isWordScalar(std::optional<char32_t> c) {
    return c && (unicode::isLetter(*c) || unicode::isNumber(*c) || *c == U'_');
}

// Moves `pos` back over whitespace, not below `floor`.
std::size_t stripBefore(std::string_view text, std::size_t pos, std::size_t floor) {
    while (pos > floor) {
        auto before = static_cast<std::int32_t>(pos);
        UChar32 c;
        // `floor` bounds the backward decoding too, so a character is not assembled from bytes the
        // previous match took.
        U8_PREV(bytesOf(text), static_cast<std::int32_t>(floor), before, c);
        if (c < 0 || !unicode::isWhiteSpace(static_cast<char32_t>(c))) break;
        pos = static_cast<std::size_t>(before);
    }
    return pos;
}

std::size_t stripAfter(std::string_view text, std::size_t pos) {
    while (pos < text.size()) {
        std::size_t after = pos;
        UChar32 c;
        U8_NEXT(bytesOf(text), after, text.size(), c);
        if (c < 0 || !unicode::isWhiteSpace(static_cast<char32_t>(c))) break;
        pos = after;
    }
    return pos;
}

}  // namespace

AddedVocabulary::AddedVocabulary(std::vector<AddedToken> tokens) : tokens_(std::move(tokens)) {
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
        const AddedToken& token = tokens_[i];
        byId_.try_emplace(token.id, i);
        // A repeated content keeps its first index entry and skips the shortcuts, which already
        // cover it; its own id has been entered above.
        if (!byContent_.try_emplace(token.content, i).second) continue;
        // Needs content that is not empty.
        firstBytes_[static_cast<std::uint8_t>(token.content[0])] = true;
        if (std::find(lengths_.begin(), lengths_.end(), token.content.size()) == lengths_.end()) {
            lengths_.push_back(token.content.size());
        }
    }
    // Longest first lets matchAt return its first acceptable hit as the longest.
    std::sort(lengths_.begin(), lengths_.end(), std::greater<>());
}

const AddedToken* AddedVocabulary::byId(TokenId id) const {
    const auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : &tokens_[it->second];
}

const AddedToken* AddedVocabulary::byContent(std::string_view content) const {
    const auto it = byContent_.find(content);
    return it == byContent_.end() ? nullptr : &tokens_[it->second];
}

TokenId AddedVocabulary::highestId() const {
    TokenId highest = -1;
    for (const auto& token : tokens_) highest = std::max(highest, token.id);
    return highest;
}

// The longest token at `pos` that may stand there, with its strips applied (never reaching back
// before `floor`, the end of the previous match).
std::optional<AddedVocabulary::Match> AddedVocabulary::matchAt(std::string_view text, std::size_t pos,
                                                               std::size_t floor) const {
    for (const std::size_t length : lengths_) {
        // split keeps `pos` inside the text, so the subtraction cannot wrap.
        if (length > text.size() - pos) continue;
        const AddedToken* token = byContent(text.substr(pos, length));
        if (!token) continue;
        const std::size_t end = pos + length;
        // The neighbours of the bare content decide, before any strip: "cat" is refused in "cats"
        // because of the "s". A refusal still leaves the shorter lengths to try.
        if (token->singleWord && (isWordScalar(scalarBefore(text, pos)) || isWordScalar(scalarAt(text, end)))) {
            continue;
        }
        return Match{token->lstrip ? stripBefore(text, pos, floor) : pos, token->rstrip ? stripAfter(text, end) : end,
                     token};
    }
    return std::nullopt;
}

// With a token "<s>" that has lstrip, "hi <s> yo" becomes "hi", " <s>" and " yo": the match at 3
// is widened back to 2, and the plain text before it ends there.
void AddedVocabulary::split(std::string_view text, std::vector<Piece>& out) const {
    std::size_t plainStart = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::optional<Match> match;
        // Most positions can be dismissed by their first byte, without a lookup per length.
        // `plainStart` is the end of the previous match, so strips cannot overlap it.
        if (firstBytes_[static_cast<std::uint8_t>(text[pos])]) match = matchAt(text, pos, plainStart);
        if (!match) {
            ++pos;
            continue;
        }
        if (match->start > plainStart) out.push_back({text.substr(plainStart, match->start - plainStart), {}});
        out.push_back({text.substr(match->start, match->end - match->start), match->token->id});
        // A match covers at least its non-empty content, so `pos` moves forward each time.
        plainStart = pos = match->end;
    }
    if (plainStart < text.size()) out.push_back({text.substr(plainStart), {}});
}

}  // namespace platform::tokenizer
