#include "platform/tokenizer/BpeModel.h"

#include <algorithm>
#include <queue>

namespace platform::tokenizer {

BpeModel::BpeModel(std::vector<Entry> entries, const std::vector<Merge>& merges, bool ignoreMerges)
    : entries_(std::move(entries)), ignoreMerges_(ignoreMerges) {
    byBytes_.reserve(entries_.size());
    for (std::uint32_t i = 0; i < entries_.size(); ++i) {
        byBytes_.emplace(entries_[i].bytes, i);
        if (entries_[i].bytes.size() == 1) byteEntry_[static_cast<std::uint8_t>(entries_[i].bytes[0])] = i;
    }
    rules_.reserve(merges.size());
    for (std::uint32_t rank = 0; rank < merges.size(); ++rank) {
        const Merge& m = merges[rank];
        // A rule listed twice keeps its first, higher-priority rank.
        rules_.try_emplace(pairKey(m.left, m.right), Rule{rank, m.merged});
    }
}

std::ptrdiff_t BpeModel::find(std::string_view bytes) const {
    const auto it = byBytes_.find(bytes);
    return it == byBytes_.end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
}

const BpeModel::Rule* BpeModel::rule(std::uint32_t left, std::uint32_t right) const {
    const auto it = rules_.find(pairKey(left, right));
    return it == rules_.end() ? nullptr : &it->second;
}

void BpeModel::encodeWord(std::string_view bytes, std::vector<TokenId>& out) const {
    if (bytes.empty()) return;
    if (ignoreMerges_) {
        if (const auto whole = find(bytes); whole >= 0) {
            out.push_back(entries_[whole].id);
            return;
        }
    }
    std::vector<std::uint32_t> symbols(bytes.size());
    std::transform(bytes.begin(), bytes.end(), symbols.begin(),
                   [this](char b) { return byteEntry_[static_cast<std::uint8_t>(b)]; });
    if (symbols.size() > 1) mergeSymbols(symbols);
    for (const std::uint32_t s : symbols) out.push_back(entries_[s].id);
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
        if (removed[c.pos] || right == none || symbols[c.pos] != c.left || symbols[right] != c.right) continue;
        symbols[c.pos] = c.merged;
        removed[right] = true;
        next[c.pos] = next[right];
        if (next[right] != none) prev[next[right]] = c.pos;
        offer(prev[c.pos]);
        offer(c.pos);
    }
    std::uint32_t write = 0;
    for (std::uint32_t i = 0; i != none; i = next[i]) symbols[write++] = symbols[i];
    symbols.resize(write);
}

}  // namespace platform::tokenizer
