#pragma once

// Half-precision (IEEE binary16) storage for the vector routines. Converting a float to Half
// rounds to nearest, ties to even (0.1f becomes 0.0999755859375); overflow gives infinity;
// subnormals are kept. Half to float is exact.

#include <cstdint>

namespace platform::dsp {

using Half = _Float16;
static_assert(sizeof(Half) == 2);

// The 16-bit negative infinity (bit pattern 0xFC00), the value a forbidden logit holds.
inline constexpr Half kHalfNegativeInfinity = static_cast<Half>(-__builtin_inff());

[[nodiscard]] inline Half toHalf(float value) noexcept {
    return static_cast<Half>(value);
}
[[nodiscard]] inline float toFloat(Half value) noexcept {
    return static_cast<float>(value);
}

[[nodiscard]] std::uint16_t halfBits(Half value) noexcept;
[[nodiscard]] Half halfFromBits(std::uint16_t bits) noexcept;

} // namespace platform::dsp
