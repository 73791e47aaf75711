#pragma once

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <unordered_set>
#include <vector>

// Batches of a list, and a list without repeats.
namespace ferrox {

// Consecutive runs of `size` elements, the last one shorter; no batches for an empty input or a
// negative size. A size of 0 has no meaning and throws std::invalid_argument.
template <typename T>
std::vector<std::vector<T>> batched(const std::vector<T>& elements, long size) {
    if (size == 0) throw std::invalid_argument("batched: the batch size must not be 0");
    std::vector<std::vector<T>> batches;
    if (size < 0) return batches;
    const auto n = static_cast<std::size_t>(size);
    batches.reserve((elements.size() + n - 1) / n);
    for (std::size_t start = 0; start < elements.size(); start += n) {
        const auto end = std::min(start + n, elements.size());
        batches.emplace_back(elements.begin() + static_cast<std::ptrdiff_t>(start),
                             elements.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return batches;
}

// The elements without repeats, each kept at its first occurrence.
template <typename T>
std::vector<T> orderedSet(const std::vector<T>& elements) {
    std::unordered_set<T> seen;
    std::vector<T> result;
    for (const auto& element : elements) {
        if (seen.insert(element).second) result.push_back(element);
    }
    return result;
}

}  // namespace ferrox
