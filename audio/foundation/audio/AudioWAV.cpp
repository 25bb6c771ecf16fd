/*
 * Builds the whole WAV file in memory: a first pass finds the peak, then the 44-byte header is
 * written, then each sample is scaled by the peak and appended as 16 bits.
 */
#include "audio/foundation/audio/AudioWAV.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace corvandeli {

namespace AudioWAV {

namespace {

// Writes the low byte first, the order WAV requires, whatever the host's own order.
void put(std::vector<std::byte>& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::byte>((value >> (8 * i)) & 0xFFU));
}

void put(std::vector<std::byte>& out, std::string_view text) {
    for (const char c : text) out.push_back(static_cast<std::byte>(c));
}

} // namespace

std::vector<std::byte> data(std::span<const float> from, double sampleRate) {
    // The loudest finite sample sets the scale: an infinite one would scale every other to 0.
    float peak = 0.0F;
    for (const float s : from) {
        if (std::isfinite(s)) peak = std::max(peak, std::fabs(s));
    }
    const auto dataSize = static_cast<uint32_t>(2 * from.size());
    std::vector<std::byte> out;
    out.reserve(44 + dataSize);
    put(out, "RIFF");
    // The RIFF size leaves out its own 8-byte start, hence 44 - 8 = 36 plus the samples.
    put(out, 36 + dataSize, 4);
    put(out, "WAVE");
    put(out, "fmt ");
    put(out, 16, 4);
    put(out, 1, 2);
    put(out, 1, 2);
    put(out, static_cast<uint32_t>(sampleRate), 4);
    put(out, static_cast<uint32_t>(2.0 * sampleRate), 4);
    put(out, 2, 2);
    put(out, 16, 2);
    put(out, "data");
    put(out, dataSize, 4);
    for (float s : from) {
        if (std::isnan(s)) s = 0.0F; // no level at all; its conversion to an integer is undefined
        // A peak of 0 means no finite sample has any level; dividing would turn zeros into NaN.
        if (peak > 0.0F) s /= peak;
        // Infinities are caught by the two comparisons; other values truncate toward zero, so 0.5
        // gives 16383.
        const int16_t value = s >= 1.0F    ? int16_t{32767}
                              : s <= -1.0F ? int16_t{-32767}
                                           : static_cast<int16_t>(s * 32767.0F);
        put(out, static_cast<uint16_t>(value), 2);
    }
    return out;
}

} // namespace AudioWAV

} // namespace corvandeli
