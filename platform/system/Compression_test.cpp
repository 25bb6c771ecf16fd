/*
 * Compresses sample inputs with deflateRaw, bounds the size of the result and inflates it again
 * with zlib to compare it with the input. A second test checks the error kind and message for
 * levels just outside 0 to 9.
 */
#include "platform/system/Compression.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <string>
#include <string_view>
#include <vector>

namespace platform::system {
namespace {

// Inflates a raw stream with the reference decoder, so the output is checked as a stream and not
// against our own reading of it.
std::string inflateRaw(const std::vector<std::byte>& packed, std::size_t size) {
    z_stream stream{};
    // Negative window bits make zlib expect a raw stream without header or checksum; 15 matches
    // the window deflateRaw uses.
    EXPECT_EQ(inflateInit2(&stream, -15), Z_OK);
    // The spare byte lets a stream that inflates to one byte too many show up as a mismatch, and
    // gives empty input a non-empty buffer.
    std::string out(size + 1, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(packed.data()));
    stream.avail_in = static_cast<uInt>(packed.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(stream.avail_in, 0u) << "bytes after the end of the stream";
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return out;
}

TEST(Compression, RawStreamsInflateToTheInput) {
    std::string repeated;
    // 21 characters 200 times make 4200 bytes, which must shrink to 60 at levels 5 and 9, while
    // level 0 may add at most 16 bytes.
    for (int i = 0; i < 200; ++i) repeated += "the same words again ";
    const struct {
        const char* name;
        std::string input;
        int level;
        std::size_t atMost; // bytes of the stream
    } cases[] = {
        {"empty", "", 5, 2},
        {"one byte", "a", 5, 3},
        {"text", "こんにちは、世界。Hello, world.", 5, 64},
        {"repetition packs tightly", repeated, 5, 60},
        {"level 9", repeated, 9, 60},
        {"level 0 stores", repeated, 0, repeated.size() + 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto packed = deflateRaw(std::as_bytes(std::span(std::string_view(c.input))), c.level);
        EXPECT_LE(packed.size(), c.atMost);
        EXPECT_EQ(inflateRaw(packed, c.input.size()), c.input);
    }
}

TEST(Compression, RefusesLevelsOutsideTheRange) {
    // The contents do not matter: the level is checked before the data is touched.
    const std::vector<std::byte> data(4);
    for (const auto& [level, text] :
         {std::pair{-1, "Compression error: level -1"}, std::pair{10, "Compression error: level 10"}}) {
        try {
            (void)deflateRaw(data, level);
            ADD_FAILURE() << "level " << level << " accepted";
        } catch (const CompressionError& error) {
            EXPECT_EQ(error.kind(), CompressionError::Kind::invalidLevel);
            EXPECT_EQ(error.description(), text);
        }
    }
}

} // namespace
} // namespace platform::system
