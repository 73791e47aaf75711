#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace sonara {

// How repetitive decoded output is: raw bytes over raw-DEFLATE bytes. Looping output compresses
// well and scores high; the fallback decision compares the score with its threshold.
struct TextUtilities {
    TextUtilities() = delete;

    // Each id as a little-endian 32-bit integer (ids wrap modulo 2^32). +infinity for no tokens or
    // a failed compression.
    static float compressionRatio(std::span<const std::int64_t> tokens);
    static float compressionRatio(std::span<const int> tokens);
    // The text's UTF-8 bytes; +infinity for the empty text or a failed compression.
    static float compressionRatio(std::string_view text);
};

float compressionRatio(std::span<const std::int64_t> tokens);
float compressionRatio(std::span<const int> tokens);
float compressionRatio(std::string_view text);

}  // namespace sonara
