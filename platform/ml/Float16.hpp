#pragma once

// IEEE binary16 storage. Conversions round to nearest, ties to even; overflow gives infinity,
// subnormals are kept, NaN stays NaN. Half to float is exact.

#include <cstdint>
#include <span>

namespace platform::ml {

[[nodiscard]] std::uint16_t floatToHalfBits(float value) noexcept;
[[nodiscard]] float halfBitsToFloat(std::uint16_t bits) noexcept;

// Whole-buffer conversions, element by element as above. Throws MLModelError (parameters) unless
// both spans have one length: a shorter destination would silently drop values.
void convertHalfToFloat(std::span<const std::uint16_t> from, std::span<float> to);
void convertFloatToHalf(std::span<const float> from, std::span<std::uint16_t> to);

struct Float16 {
    std::uint16_t bits = 0;

    Float16() = default;
    explicit Float16(float value) noexcept : bits(floatToHalfBits(value)) {}
    [[nodiscard]] static Float16 fromBits(std::uint16_t raw) noexcept {
        Float16 h;
        h.bits = raw;
        return h;
    }
    [[nodiscard]] explicit operator float() const noexcept { return halfBitsToFloat(bits); }
    [[nodiscard]] float toFloat() const noexcept { return halfBitsToFloat(bits); }
    bool operator==(const Float16&) const = default; // bitwise
};

static_assert(sizeof(Float16) == 2);

} // namespace platform::ml
