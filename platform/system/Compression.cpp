/*
 * Compresses a buffer into one finished raw DEFLATE stream with zlib. The output buffer is sized
 * up front from zlib's bound, then a loop feeds input and output windows to deflate until it
 * reports the end of the stream, and the buffer is cut to the bytes written. Failures leave as
 * CompressionError, while DeflateStream releases zlib's state on each way out.
 */
#include "platform/system/Compression.hpp"

#include <zlib.h>

#include <algorithm>

namespace platform::system {

namespace {

constexpr int kWindowBits = 15; // 32 KiB; negative below for a raw stream
constexpr int kMemoryLevel = 8; // zlib's default
// 1 GiB, which fits zlib's 32-bit uInt counters.
constexpr std::size_t kPiece = std::size_t{1} << 30;

struct DeflateStream {
    z_stream stream{};
    // Set only after deflateInit2 succeeds, so the destructor never ends a stream that was not set
    // up.
    bool open = false;
    DeflateStream() = default;
    DeflateStream(const DeflateStream&) = delete;
    DeflateStream& operator=(const DeflateStream&) = delete;
    ~DeflateStream() {
        if (open) deflateEnd(&stream);
    }
};

} // namespace

CompressionError::CompressionError(Kind kind, const std::string& detail)
    : std::runtime_error("Compression error: " + detail), kind_(kind) {}

std::vector<std::byte> deflateRaw(std::span<const std::byte> data, int level) {
    if (level < 0 || level > 9)
        throw CompressionError(CompressionError::Kind::invalidLevel, "level " + std::to_string(level));
    DeflateStream d;
    int status = deflateInit2(&d.stream, level, Z_DEFLATED, -kWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY);
    if (status != Z_OK) throw CompressionError(CompressionError::Kind::failed, zError(status));
    d.open = true;

    // The bound depends on the level, window and memory settings, so it is asked for after
    // deflateInit2.
    std::vector<std::byte> out(deflateBound(&d.stream, static_cast<uLong>(data.size())));
    // zlib's interface is not const-correct; it only reads the input. It counts in uInt, so
    // larger buffers go in and out in pieces.
    auto* in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(data.data()));
    std::size_t inLeft = data.size();
    auto* outAt = reinterpret_cast<Bytef*>(out.data());
    std::size_t outLeft = out.size();
    const auto take = [](Bytef*& at, std::size_t& left, Bytef*& next, uInt& avail) {
        const auto piece = static_cast<uInt>(std::min<std::size_t>(left, kPiece));
        next = at;
        avail = piece;
        at += piece;
        left -= piece;
    };
    do {
        if (d.stream.avail_in == 0 && inLeft > 0) take(in, inLeft, d.stream.next_in, d.stream.avail_in);
        if (d.stream.avail_out == 0) {
            if (outLeft == 0) throw CompressionError(CompressionError::Kind::failed, zError(Z_BUF_ERROR));
            take(outAt, outLeft, d.stream.next_out, d.stream.avail_out);
        }
        // Z_FINISH starts once the last piece is handed over and stays in force, as inLeft remains
        // 0. An input of 2.5 GiB goes in as 1, 1 and 0.5 GiB, the last with Z_FINISH; empty input
        // finishes on the first call.
        status = deflate(&d.stream, inLeft == 0 ? Z_FINISH : Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END)
            throw CompressionError(CompressionError::Kind::failed, zError(status));
    } while (status != Z_STREAM_END);
    out.resize(static_cast<std::size_t>(d.stream.total_out));
    return out;
}

} // namespace platform::system
