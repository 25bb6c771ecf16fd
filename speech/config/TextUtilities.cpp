#include "speech/config/TextUtilities.hpp"

#include "speech/core/Logging.hpp"

#include "platform/text/Utf8.hpp"

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include <zlib.h>

namespace velonskrit::TextUtilities {

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Raw DEFLATE (no zlib header or checksum) at level 5 with a 15-bit window and memory level 8:
// the platform compressor's "zlib" algorithm. Raw size over the whole stream's size; +infinity,
// logged, when zlib fails.
float ratioOfBytes(std::span<const unsigned char> raw) {
    z_stream stream{};
    int status = deflateInit2(&stream, 5, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (status != Z_OK) {
        quorincore::Logging::debug(std::string("Compression error: ") + zError(status));
        return kInfinity;
    }
    std::vector<unsigned char> compressed(deflateBound(&stream, static_cast<uLong>(raw.size())));
    // zlib's interface is not const-correct; it only reads the input.
    stream.next_in = const_cast<unsigned char*>(raw.data());
    stream.avail_in = static_cast<uInt>(raw.size());
    stream.next_out = compressed.data();
    stream.avail_out = static_cast<uInt>(compressed.size());
    status = deflate(&stream, Z_FINISH);
    const uLong compressedBytes = stream.total_out;
    deflateEnd(&stream);
    if (status != Z_STREAM_END) {
        quorincore::Logging::debug(std::string("Compression error: ") + zError(status));
        return kInfinity;
    }
    return static_cast<float>(raw.size()) / static_cast<float>(compressedBytes);
}

} // namespace

float compressionRatio(std::span<const int64_t> tokens) {
    std::vector<unsigned char> raw;
    raw.reserve(tokens.size() * 4);
    for (const int64_t token : tokens) {
        const auto value = static_cast<uint32_t>(static_cast<int32_t>(token));
        for (int shift = 0; shift < 32; shift += 8) raw.push_back(static_cast<unsigned char>(value >> shift));
    }
    return ratioOfBytes(raw);
}

float compressionRatio(std::string_view text) {
    if (text.empty()) return kInfinity;
    if (!platform::text::isValidUtf8(text)) {
        quorincore::Logging::debug("String encoding error");
        return kInfinity;
    }
    return ratioOfBytes({reinterpret_cast<const unsigned char*>(text.data()), text.size()});
}

} // namespace velonskrit::TextUtilities
