#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

// Small helpers the whole engine shares: rounding, paths, batches, repeats, text boundaries,
// shell-style name filters and named system values.
namespace ferrox {

// `value` rounded to `places` decimals in single precision, halves away from zero.
float rounded(float value, int places);

// Expands a leading "~" or "~user", then returns an absolute path as is or joins a relative one to
// the current working folder. Dot components stay as written.
std::string resolveAbsolutePath(std::string_view path);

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

using TokenEncoder = std::function<std::vector<int>(const std::string&)>;

// The longest leading part of `text` that ends at a sentence end (". ! ?" or a line break), else at
// a clause break (", ; : -" or the en dash), else before the last blank, and still holds at least
// `minTokenCount` tokens; nothing when no candidate does.
std::optional<std::string> lastNaturalBoundary(std::string_view text, int minTokenCount, const TokenEncoder& encode);

// `text` with up to `upto` copies of `character` (one user-perceived character, compared under
// canonical equivalence) removed from its end.
std::string trimmingFromEnd(std::string_view text, std::string_view character, int upto);

// `text` without white space and line breaks (Unicode's) at either end.
std::string trimmingWhitespaceAndNewlines(std::string_view text);

// The names that match the shell-style pattern, as fnmatch(pattern, name, 0) decides: "*" and "?"
// also match "/", and a backslash quotes the next character.
std::vector<std::string> matching(const std::vector<std::string>& names, const std::string& glob);

// Named system values, each read once and kept for the life of the process.
struct ProcessInfo {
    static std::string stringFromSysctl(std::string_view name);
    static const std::string& hwModel();
    static const std::string& processor();
    static const std::string& cores();
    static const std::string& threads();
    static const std::string& vendor();
    static const std::string& family();
};

}  // namespace ferrox
