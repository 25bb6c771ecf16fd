/*
 * Measures repetitiveness by laying the input out as bytes, compressing them and dividing the raw
 * size by the packed size. Both overloads end in the same helper, which turns a compression
 * failure into infinity.
 */
#include "speech/config/TextUtilities.hpp"

#include "speech/core/Logging.hpp"

#include "platform/system/Compression.hpp"
#include "platform/text/Utf8.hpp"

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace velonskrit::TextUtilities {

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Raw DEFLATE at level 5: the platform compressor's "zlib" algorithm. Raw size over the whole
// stream's size; +infinity, logged, when compression fails.
float ratioOfBytes(std::span<const std::byte> raw) {
    try {
        const auto packed = platform::system::deflateRaw(raw, 5);
        return static_cast<float>(raw.size()) / static_cast<float>(packed.size());
    } catch (const platform::system::CompressionError& error) {
        quorincore::Logging::debug(error.description());
        return kInfinity;
    }
}

} // namespace

float compressionRatio(std::span<const int64_t> tokens) {
    std::vector<std::byte> raw;
    raw.reserve(tokens.size() * 4);
    for (const int64_t token : tokens) {
        const auto value = static_cast<uint32_t>(static_cast<int32_t>(token));
        // Shifting emits the low byte first whatever the host's byte order; 50364 is 0xC4BC and
        // becomes BC C4 00 00.
        for (int shift = 0; shift < 32; shift += 8) raw.push_back(static_cast<std::byte>(value >> shift));
    }
    return ratioOfBytes(raw);
}

float compressionRatio(std::string_view text) {
    // Must come before the division: zero raw bytes would give 0, the least repetitive score, as
    // an empty token list does.
    if (text.empty()) return kInfinity;
    if (!platform::text::isValidUtf8(text)) {
        quorincore::Logging::debug("String encoding error");
        return kInfinity;
    }
    return ratioOfBytes(std::as_bytes(std::span(text)));
}

} // namespace velonskrit::TextUtilities
