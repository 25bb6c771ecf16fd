#pragma once

// How well decoded output compresses: uncompressed size over raw-DEFLATE size. Repetitive output
// compresses unusually well, which the fallback rule catches (threshold 2.4 by default).
//
// Stateless and thread-safe. Nothing throws: a measure that cannot be taken is +infinity, which
// exceeds every finite threshold.

#include <cstdint>
#include <span>
#include <string_view>

namespace velonskrit::TextUtilities {

// Token ids laid out as 32-bit little-endian integers. Ids are vocabulary indices and always fit;
// an id outside the 32-bit range is a caller error and is cut to its low 32 bits.
[[nodiscard]] float compressionRatio(std::span<const int64_t> tokens);
// The text's UTF-8 bytes. The empty text, and a text that is not valid UTF-8 (logged at debug
// level), give +infinity.
[[nodiscard]] float compressionRatio(std::string_view text);

} // namespace velonskrit::TextUtilities
