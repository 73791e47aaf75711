#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace sonara {

// A picture of raw sample memory: every 32-bit float sample is one 32-bit pixel, 8 bits per
// component, rows of 4 * width bytes. Pixels are alpha-first premultiplied in 32-bit little-endian
// order, so each pixel's bytes in memory are blue, green, red, alpha. Pixels past the end of the
// samples read as zero.
class WaveformImage {
public:
    static constexpr int bitsPerComponent = 8;
    static constexpr int bitsPerPixel = 32;

    // Width and height must be at least 1 and 4 * width * height must fit 64 bits (the caller checks).
    WaveformImage(std::int64_t width, std::int64_t height, std::span<const float> samples);

    std::int64_t width() const { return width_; }
    std::int64_t height() const { return height_; }
    std::int64_t bytesPerRow() const { return 4 * width_; }

    // The four bytes of pixel (x, y) in memory order; throws std::out_of_range outside the image.
    std::array<std::uint8_t, 4> pixel(std::int64_t x, std::int64_t y) const;
    // All rows, height * bytesPerRow bytes.
    std::vector<std::uint8_t> bytes() const;

private:
    std::int64_t width_;
    std::int64_t height_;
    // The samples' bytes that fall inside the image; shorter than the image when samples run out.
    std::vector<std::uint8_t> data_;
};

}  // namespace sonara
