/*
 * Keeps the bytes of float samples and serves them as four-byte pixels, row after row. The buffer
 * stops where the samples or the image end, and both reading methods supply zeros beyond it.
 */
#include "engine/Core/Audio/WaveformImage.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace sonara {

WaveformImage::WaveformImage(std::int64_t width, std::int64_t height, std::span<const float> samples)
    : width_(width), height_(height) {
    // Only the samples that fall inside the image are kept; the rest could never be shown.
    const auto pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    const auto kept = static_cast<std::size_t>(std::min<std::uint64_t>(samples.size(), pixels));
    data_.resize(kept * sizeof(float));
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (kept > 0) std::memcpy(data_.data(), samples.data(), data_.size());
}

std::array<std::uint8_t, 4> WaveformImage::pixel(std::int64_t x, std::int64_t y) const {
    if (x < 0 || x >= width_ || y < 0 || y >= height_) {
        throw std::out_of_range("pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") outside a " +
                                std::to_string(width_) + " x " + std::to_string(height_) + " image");
    }
    std::array<std::uint8_t, 4> result{};
    // In an image 10 wide, pixel (2, 1) is sample 12 at byte 48. The buffer holds whole samples,
    // so an offset inside it has four bytes to copy.
    const auto offset = static_cast<std::uint64_t>(y * width_ + x) * 4;
    if (offset < data_.size()) std::memcpy(result.data(), data_.data() + offset, result.size());
    return result;
}

std::vector<std::uint8_t> WaveformImage::bytes() const {
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(height_ * bytesPerRow()), 0);
    std::copy(data_.begin(), data_.end(), rows.begin());
    return rows;
}

}  // namespace sonara
