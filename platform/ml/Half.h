#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace platform::ml {

// IEEE 754 binary16. Conversions from float round to nearest, ties to even; NaN stays NaN.
struct Half {
    std::uint16_t bits = 0;

    constexpr Half() = default;
    explicit Half(float value) : bits(fromFloatBits(value)) {}

    static constexpr Half fromBits(std::uint16_t raw) {
        Half h;
        h.bits = raw;
        return h;
    }
    static std::uint16_t fromFloatBits(float value);

    float toFloat() const;
    explicit operator float() const { return toFloat(); }

    static constexpr Half infinity() { return fromBits(0x7C00); }
    static constexpr Half negativeInfinity() { return fromBits(0xFC00); }
    static constexpr Half zero() { return fromBits(0); }
    // The masked key position of the decoder's padding mask: -10000 is 0xF0E2.
    static constexpr Half minusTenThousand() { return fromBits(0xF0E2); }

    friend constexpr bool operator==(Half a, Half b) { return a.bits == b.bits; }
};

static_assert(sizeof(Half) == 2);

// Bulk conversions over equal-length spans (the shorter length is used); F16C where the CPU has it.
void halfToFloat(std::span<const Half> source, std::span<float> destination);
void floatToHalf(std::span<const float> source, std::span<Half> destination);

// The scalar forms behind the bulk ones, kept callable so tests can hold the two paths together.
void halfToFloatScalar(std::span<const Half> source, std::span<float> destination);
void floatToHalfScalar(std::span<const float> source, std::span<Half> destination);

}  // namespace platform::ml
