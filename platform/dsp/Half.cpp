/*
 * Moves bit patterns between Half and a 16-bit integer with memcpy, so no numeric conversion
 * alters them.
 */
#include "platform/dsp/Half.hpp"

#include <cstring>

namespace platform::dsp {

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

} // namespace platform::dsp
