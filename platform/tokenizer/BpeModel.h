#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/tokenizer/Tokenizer.h"

namespace platform::tokenizer {

// A byte-level BPE vocabulary with its merge rules. Tokens are held as raw bytes; words are
// merged pair by pair, the pair whose rule comes first in the merge list first (the leftmost of
// equal pairs first), until no rule applies.
class BpeModel {
public:
    struct Entry {
        std::string_view bytes;  // the raw bytes the token stands for, held by the vocabulary's index
        TokenId id;
    };

    // Tokens in file order, and an index of them by their bytes.
    class Vocabulary {
    public:
        Vocabulary() = default;
        // Entries view the index's keys: moving keeps them valid, copying would not.
        Vocabulary(Vocabulary&&) = default;
        Vocabulary& operator=(Vocabulary&&) = default;
        Vocabulary(const Vocabulary&) = delete;
        Vocabulary& operator=(const Vocabulary&) = delete;

        // Adds a token; false (and nothing added) when a token already has these bytes.
        bool add(std::string bytes, TokenId id);
        // The index of the entry whose bytes are `bytes`.
        std::optional<std::uint32_t> find(std::string_view bytes) const;
        const std::vector<Entry>& entries() const { return entries_; }

    private:
        struct TextHash {
            using is_transparent = void;
            std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
        };

        std::vector<Entry> entries_;
        // Nodes never move, so the entries' views of their keys stay valid as the map grows.
        std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> index_;
    };

    // A merge rule as entry indexes: the two tokens and the token they merge into.
    struct Merge {
        std::uint32_t left;
        std::uint32_t right;
        std::uint32_t merged;
    };

    // The caller has checked the vocabulary: every single byte has an entry and each merged
    // entry's bytes are its two tokens' bytes joined. A rule listed twice keeps its first rank.
    BpeModel(Vocabulary vocabulary, const std::vector<Merge>& merges, bool ignoreMerges);

    // Appends the ids of one word's bytes.
    void encodeWord(std::string_view bytes, std::vector<TokenId>& out) const;

    std::optional<std::uint32_t> find(std::string_view bytes) const { return vocabulary_.find(bytes); }
    const std::vector<Entry>& entries() const { return vocabulary_.entries(); }

private:
    // The rules of one left token, sorted by right token (then rank).
    struct Rule {
        std::uint32_t right;
        std::uint32_t rank;
        std::uint32_t merged;
    };
    const Rule* rule(std::uint32_t left, std::uint32_t right) const;
    void mergeSymbols(std::vector<std::uint32_t>& symbols) const;

    Vocabulary vocabulary_;
    // The rules of left entry e are rules_[ruleStart_[e], ruleStart_[e + 1]).
    std::vector<std::uint32_t> ruleStart_;
    std::vector<Rule> rules_;
    std::array<std::uint32_t, 256> byteEntry_{};
    bool ignoreMerges_;
};

}  // namespace platform::tokenizer
