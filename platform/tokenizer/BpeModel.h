#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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
        std::string bytes;  // the raw bytes the token stands for
        TokenId id;
    };
    // A merge rule as entry indexes: the two tokens and the token they merge into.
    struct Merge {
        std::uint32_t left;
        std::uint32_t right;
        std::uint32_t merged;
    };

    // The caller has checked the vocabulary: every single byte has an entry, entry bytes are
    // distinct, and each merged entry's bytes are its two tokens' bytes joined.
    BpeModel(std::vector<Entry> entries, const std::vector<Merge>& merges, bool ignoreMerges);

    // The lookup tables hold views into the owned tokens: moving keeps them valid, copying would not.
    BpeModel(BpeModel&&) = default;
    BpeModel& operator=(BpeModel&&) = default;
    BpeModel(const BpeModel&) = delete;
    BpeModel& operator=(const BpeModel&) = delete;

    // Appends the ids of one word's bytes.
    void encodeWord(std::string_view bytes, std::vector<TokenId>& out) const;

    // The index of the entry whose bytes are `bytes`, or -1.
    std::ptrdiff_t find(std::string_view bytes) const;

    const std::vector<Entry>& entries() const { return entries_; }

private:
    struct Rule {
        std::uint32_t rank;
        std::uint32_t merged;  // entry index of the merged token
    };
    static std::uint64_t pairKey(std::uint32_t left, std::uint32_t right) {
        return (static_cast<std::uint64_t>(left) << 32) | right;
    }
    const Rule* rule(std::uint32_t left, std::uint32_t right) const;
    void mergeSymbols(std::vector<std::uint32_t>& symbols) const;

    std::vector<Entry> entries_;
    std::unordered_map<std::string_view, std::uint32_t> byBytes_;  // views into entries_
    std::unordered_map<std::uint64_t, Rule> rules_;
    std::array<std::uint32_t, 256> byteEntry_{};
    bool ignoreMerges_;
};

}  // namespace platform::tokenizer
