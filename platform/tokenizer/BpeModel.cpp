/*
 * Turns the bytes of a word into token ids by joining neighbouring symbols, lowest rule rank
 * first. The constructor builds a byte-to-entry table and groups the merge rules by left symbol;
 * encodeWord maps bytes to symbols, mergeSymbols joins them, and the ids are looked up last.
 * Symbols and rules hold positions in the vocabulary's entries, not token ids, so merges must be
 * given in those positions.
 */
#include "platform/tokenizer/BpeModel.h"

#include <algorithm>
#include <queue>

namespace platform::tokenizer {

bool BpeModel::Vocabulary::add(std::string bytes, TokenId id) {
    // The new entry's position is the current entry count, so index and list stay in step;
    // repeated bytes keep their first id.
    const auto [node, added] = index_.try_emplace(std::move(bytes), static_cast<std::uint32_t>(entries_.size()));
    if (added) entries_.push_back({node->first, id});
    return added;
}

std::optional<std::uint32_t> BpeModel::Vocabulary::find(std::string_view bytes) const {
    const auto it = index_.find(bytes);
    if (it == index_.end()) return std::nullopt;
    return it->second;
}

BpeModel::BpeModel(Vocabulary vocabulary, const std::vector<Merge>& merges, bool ignoreMerges)
    : vocabulary_(std::move(vocabulary)), ignoreMerges_(ignoreMerges) {
    const auto& all = vocabulary_.entries();
    for (std::uint32_t i = 0; i < all.size(); ++i) {
        if (all[i].bytes.size() == 1) byteEntry_[static_cast<std::uint8_t>(all[i].bytes[0])] = i;
    }
    // Group the rules by left token (a counting sort, rank order kept), then sort each group.
    ruleStart_.assign(all.size() + 1, 0);
    // Counting one slot to the right makes the running sum yield group starts: left symbols 0, 2,
    // 2 over three entries count as 0 1 0 2 and sum to 0 1 1 3, so entry 1 has no rules and entry
    // 2 has rules 1 and 2.
    for (const Merge& m : merges) ++ruleStart_[m.left + 1];
    for (std::size_t i = 1; i < ruleStart_.size(); ++i) ruleStart_[i] += ruleStart_[i - 1];
    rules_.resize(merges.size());
    std::vector<std::uint32_t> next(ruleStart_.begin(), ruleStart_.end() - 1);
    for (std::uint32_t rank = 0; rank < merges.size(); ++rank) {
        const Merge& m = merges[rank];
        rules_[next[m.left]++] = {m.right, rank, m.merged};
    }
    for (std::size_t e = 0; e < all.size(); ++e) {
        // Ordering by right symbol allows the binary search in rule(); for a pair listed twice,
        // the rank puts the earlier rule first, where lower_bound lands.
        std::sort(rules_.begin() + ruleStart_[e], rules_.begin() + ruleStart_[e + 1], [](const Rule& a, const Rule& b) {
            return a.right != b.right ? a.right < b.right : a.rank < b.rank;
        });
    }
}

const BpeModel::Rule* BpeModel::rule(std::uint32_t left, std::uint32_t right) const {
    const auto first = rules_.begin() + ruleStart_[left];
    const auto last = rules_.begin() + ruleStart_[left + 1];
    const auto it = std::lower_bound(first, last, right,
                                     [](const Rule& r, std::uint32_t value) { return r.right < value; });
    return it != last && it->right == right ? &*it : nullptr;
}

void BpeModel::encodeWord(std::string_view bytes, std::vector<TokenId>& out) const {
    if (bytes.empty()) return;
    if (ignoreMerges_) {
        // A word that is itself in the vocabulary is taken whole; otherwise merging goes ahead as
        // usual.
        if (const auto whole = find(bytes)) {
            out.push_back(entries()[*whole].id);
            return;
        }
    }
    std::vector<std::uint32_t> symbols(bytes.size());
    std::transform(bytes.begin(), bytes.end(), symbols.begin(),
                   [this](char b) { return byteEntry_[static_cast<std::uint8_t>(b)]; });
    if (symbols.size() > 1) mergeSymbols(symbols);
    for (const std::uint32_t s : symbols) out.push_back(entries()[s].id);
}

// Merges in rule order with a queue of candidate pairs, so a long word costs n log n rather than
// n^2. Symbols form a linked list over their starting positions; a queued pair whose symbols have
// changed since it was queued is skipped.
void BpeModel::mergeSymbols(std::vector<std::uint32_t>& symbols) const {
    const auto n = static_cast<std::uint32_t>(symbols.size());
    constexpr std::uint32_t none = UINT32_MAX;
    std::vector<std::uint32_t> next(n), prev(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        next[i] = i + 1 < n ? i + 1 : none;
        prev[i] = i > 0 ? i - 1 : none;
    }
    struct Candidate {
        std::uint32_t rank, pos, left, right, merged;
        // Equal ranks go to the leftmost pair.
        bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
    };
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    auto offer = [&](std::uint32_t pos) {
        if (pos == none || next[pos] == none) return;
        if (const Rule* r = rule(symbols[pos], symbols[next[pos]])) {
            queue.push({r->rank, pos, symbols[pos], symbols[next[pos]], r->merged});
        }
    };
    for (std::uint32_t i = 0; i + 1 < n; ++i) offer(i);

    std::vector<bool> removed(n, false);
    while (!queue.empty()) {
        const Candidate c = queue.top();
        queue.pop();
        const std::uint32_t right = next[c.pos];
        // Queue entries are not withdrawn when a neighbour merges, so each is compared with the
        // symbols as they stand now.
        if (removed[c.pos] || right == none || symbols[c.pos] != c.left || symbols[right] != c.right) continue;
        symbols[c.pos] = c.merged;
        removed[right] = true;
        next[c.pos] = next[right];
        if (next[right] != none) prev[next[right]] = c.pos;
        // Only the two pairs touching the new symbol can have changed. With rules (a, b) then (a,
        // ab), "aab" first joins positions 1 and 2; offering position 0 again then finds (a, ab).
        offer(prev[c.pos]);
        offer(c.pos);
    }
    // A merge removes its right symbol, so position 0 always remains as the list's head, and
    // `write` never passes `i`.
    std::uint32_t write = 0;
    for (std::uint32_t i = 0; i != none; i = next[i]) symbols[write++] = symbols[i];
    symbols.resize(write);
}

}  // namespace platform::tokenizer
