#include "platform/dsp/Half.hpp"

#include <cstring>
#include <string>

#include "platform/dsp/DspError.hpp"

namespace platform::dsp {

namespace {

void requireSameLength(const char* operation, std::size_t from, std::size_t to) {
    if (from != to) {
        throw DspError(DspError::Kind::sizeMismatch, operation,
                       std::to_string(from) + " elements into " + std::to_string(to));
    }
}

} // namespace

std::uint16_t halfBits(Half value) noexcept {
    std::uint16_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

Half halfFromBits(std::uint16_t bits) noexcept {
    Half value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void convertHalfToFloat(std::span<const Half> from, std::span<float> to) {
    requireSameLength("convertHalfToFloat", from.size(), to.size());
    const std::size_t count = from.size();
    for (std::size_t i = 0; i < count; ++i) to[i] = static_cast<float>(from[i]);
}

void convertFloatToHalf(std::span<const float> from, std::span<Half> to) {
    requireSameLength("convertFloatToHalf", from.size(), to.size());
    const std::size_t count = from.size();
    for (std::size_t i = 0; i < count; ++i) to[i] = static_cast<Half>(from[i]);
}

} // namespace platform::dsp
