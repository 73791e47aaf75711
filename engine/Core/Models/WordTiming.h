#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/Utilities/JSONCoding.h"

namespace sonara {

// One word with its tokens, times in seconds and probability.
struct WordTiming {
    std::string word{};
    std::vector<std::int64_t> tokens{};
    float start = 0;
    float end = 0;
    float probability = 0;

    float duration() const { return end - start; }

    // Member-wise; floats by value (NaN never equal, 0 equals -0).
    friend bool operator==(const WordTiming&, const WordTiming&) = default;

    // Keys "word", "tokens", "start", "end", "probability", all required.
    OrderedJSON encode(const CodingPath& codingPath = {}) const;
    static WordTiming decode(const JSONReader& reader);
};

// Hash pieces shared by the records: floats hash 0 and -0 alike.
void hashCombine(std::size_t& seed, std::size_t value);
std::size_t hashFloat(float value);

}  // namespace sonara

template <>
struct std::hash<sonara::WordTiming> {
    std::size_t operator()(const sonara::WordTiming& word) const noexcept;
};
