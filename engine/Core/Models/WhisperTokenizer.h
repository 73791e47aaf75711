#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/Core/Models/SpecialTokens.h"

namespace sonara {

// Decoded tokens grouped into words: each word's text and its ids, consecutive runs of the input
// ids in input order.
struct WordTokens {
    std::vector<std::string> words;
    std::vector<std::vector<std::int64_t>> wordTokens;
};

// The tokenizer as the engine uses it. Implementations are immutable and may be shared by threads.
class WhisperTokenizer {
public:
    virtual ~WhisperTokenizer() = default;

    // The ids of a text, with the special tokens the tokenizer's template adds.
    virtual std::vector<std::int64_t> encode(std::string_view text) const = 0;
    // The text of ids, special tokens kept.
    virtual std::string decode(std::span<const std::int64_t> tokens) const = 0;
    // The id of one token text; nothing when the vocabulary lacks it.
    virtual std::optional<std::int64_t> convertTokenToId(std::string_view token) const = 0;
    // The text of one id; nothing when the vocabulary has no such id.
    virtual std::optional<std::string> convertIdToToken(std::int64_t id) const = 0;

    virtual const SpecialTokens& specialTokens() const = 0;
    virtual const std::unordered_set<std::int64_t>& allLanguageTokens() const = 0;

    // The tokens grouped into words. Languages written without spaces (zh, ja, th, lo, my, yue)
    // group by whole characters, the others by spaces and punctuation; the language is recognised
    // from the text, and `language`, the decoding language when one is set, can also select the first.
    virtual WordTokens splitToWordTokens(std::span<const std::int64_t> tokenIds,
                                         std::optional<std::string_view> language = std::nullopt) const = 0;
};

}  // namespace sonara
