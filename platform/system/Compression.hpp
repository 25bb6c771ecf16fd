#pragma once

// Raw DEFLATE (RFC 1951: no header, no checksum), as the compressor's "zlib" algorithm writes it:
// a 32 KiB window and the default memory level.
//
//   const auto packed = platform::system::deflateRaw(bytes, 5);
//   const double ratio = double(bytes.size()) / double(packed.size());

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::system {

class CompressionError : public std::runtime_error {
public:
    enum class Kind {
        invalidLevel, // a level outside 0...9
        failed,       // the compressor gave up (out of memory or an internal error)
    };

    // "Compression error: <detail>"
    CompressionError(Kind kind, const std::string& detail);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    Kind kind_;
};

// The whole of `data` as one finished raw DEFLATE stream at `level` (0 stores, 9 packs hardest).
// Empty input gives the stream's few closing bytes. Throws CompressionError.
[[nodiscard]] std::vector<std::byte> deflateRaw(std::span<const std::byte> data, int level);

} // namespace platform::system
