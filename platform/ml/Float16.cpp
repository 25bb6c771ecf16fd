/*
 * Converts between floats and half-precision bit patterns with shifts and a few float operations
 * in place of a branch for each kind of number. The buffer functions compare the lengths first and
 * then call the scalar ones element by element, so a refused call has written nothing.
 */
#include "platform/ml/Float16.hpp"

#include "platform/ml/MLModelError.hpp"

#include <bit>
#include <string>

namespace platform::ml {

namespace {

void requireSameLength(const char* operation, std::size_t from, std::size_t to) {
    if (from != to) {
        throw MLModelError(MLModelError::Kind::parameters, std::string(operation) + ": " +
                                                               std::to_string(from) + " elements into " +
                                                               std::to_string(to));
    }
}

} // namespace

// Both directions use float arithmetic to do the rounding, so they rely on round-to-nearest mode
// and no fused multiply-adds (the build disables contraction).
std::uint16_t floatToHalfBits(float value) noexcept {
    const float scaleToInf = 0x1.0p+112f;
    const float scaleToZero = 0x1.0p-110f;
    const std::uint32_t w = std::bit_cast<std::uint32_t>(value);
    // The first product overflows to infinity from 2^16 upwards and the second leaves it there.
    // Smaller values come out four times as large: 1.0 gives 4.0.
    float base = (std::bit_cast<float>(w & 0x7FFFFFFFu) * scaleToInf) * scaleToZero;
    const std::uint32_t shl1w = w + w;
    const std::uint32_t sign = w & 0x80000000u;
    std::uint32_t bias = shl1w & 0xFF000000u;
    // Below 2^-14, the smallest normal half, the exponent is held at that value, so the sum rounds
    // in steps of 2^-24 and gives subnormals.
    if (bias < 0x71000000u) bias = 0x71000000u;
    // This addition does the rounding: the power of two is large enough that the sum's last bit is
    // the half's last bit. For 1.0, 32768 + 4 has the bits 0x47000400, so expBits is 0x3800 and
    // mantissaBits 0x400, together 0x3C00.
    base = std::bit_cast<float>((bias >> 1) + 0x07800000u) + base;
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(base);
    const std::uint32_t expBits = (bits >> 13) & 0x00007C00u;
    const std::uint32_t mantissaBits = bits & 0x00000FFFu;
    const std::uint32_t nonsign = expBits + mantissaBits;
    return static_cast<std::uint16_t>((sign >> 16) | (shl1w > 0xFF000000u ? 0x7E00u : nonsign));
}

float halfBitsToFloat(std::uint16_t h) noexcept {
    const std::uint32_t w = static_cast<std::uint32_t>(h) << 16;
    const std::uint32_t sign = w & 0x80000000u;
    const std::uint32_t twoW = w + w;
    // The offset 224 takes the half exponent 31 to 255, so infinity and NaN stay what they are
    // through the scaling.
    const std::uint32_t expOffset = 0xE0u << 23;
    const float expScale = 0x1.0p-112f;
    const float normalized = std::bit_cast<float>((twoW >> 4) + expOffset) * expScale;
    const std::uint32_t magicMask = 126u << 23;
    const float magicBias = 0.5f;
    // For h = 1 this is (0.5 + 2^-24) - 0.5 = 2^-24, with no rounding.
    const float denormalized = std::bit_cast<float>((twoW >> 17) | magicMask) - magicBias;
    const std::uint32_t denormCutoff = 1u << 27;
    const std::uint32_t result = sign | (twoW < denormCutoff ? std::bit_cast<std::uint32_t>(denormalized)
                                                             : std::bit_cast<std::uint32_t>(normalized));
    return std::bit_cast<float>(result);
}

void convertHalfToFloat(std::span<const std::uint16_t> from, std::span<float> to) {
    requireSameLength("convertHalfToFloat", from.size(), to.size());
    for (std::size_t i = 0; i < from.size(); ++i) to[i] = halfBitsToFloat(from[i]);
}

void convertFloatToHalf(std::span<const float> from, std::span<std::uint16_t> to) {
    requireSameLength("convertFloatToHalf", from.size(), to.size());
    for (std::size_t i = 0; i < from.size(); ++i) to[i] = floatToHalfBits(from[i]);
}

} // namespace platform::ml
