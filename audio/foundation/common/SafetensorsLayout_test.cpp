/*
 * Builds small safetensors files in memory and checks the ranges read from them and the kind of
 * each refusal. file() puts the length before a header and a data area, and bytesOf() lends the
 * result to the reader. One table runs every entry in both modes, since the difference between
 * strict and lenient is the point; another covers headers refused before any entry is read.
 */
#include "audio/foundation/common/SafetensorsLayout.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

using platform::testing::thrown;
using Kind = SafetensorsLayoutError::Kind;

// A file from its header text and data area.
std::string file(const std::string& header, const std::string& data = std::string(16, '\0')) {
    std::string bytes(8, '\0');
    // Writes the length lowest byte first: a header of 300 bytes (0x012C) starts with 2C 01 and
    // six zeros.
    for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<char>((header.size() >> (8 * i)) & 0xFF);
    return bytes + header + data;
}

// The span only borrows the text, which must outlive its use. A temporary passed within one call
// expression does, as it lives until that expression ends.
std::span<const std::byte> bytesOf(const std::string& text) {
    return std::as_bytes(std::span(text));
}

TEST(SafetensorsLayout, ReadsEntriesAsAbsoluteByteRanges) {
    // The span of 12 - 4 = 8 bytes is just what two F32 elements need, so strict reading accepts
    // it with nothing to spare.
    const std::string header =
        R"({"__metadata__":{"a":"b"},"x":{"dtype":"F32","shape":[1,2],"data_offsets":[4,12]}})";
    const auto bytes = file(header);
    for (const auto mode : {SafetensorsEntries::strict, SafetensorsEntries::lenient}) {
        const auto layout = readSafetensorsLayout(bytesOf(bytes), mode);
        const int64_t start = 8 + static_cast<int64_t>(header.size());
        EXPECT_EQ(layout.payloadStart, start);
        // One tensor shows that "__metadata__" was passed over; read as an entry, it would be
        // refused in both modes for having no dtype.
        ASSERT_EQ(layout.tensors.size(), 1U);
        EXPECT_EQ(layout.tensors.at("x"), (SafetensorsTensor{"F32", {1, 2}, start + 4, start + 12}));
    }
}

// One entry "t" (data area of 16 bytes) under each reading: what is refused, as which kind.
TEST(SafetensorsLayout, StrictAndLenientEntries) {
    // The data area holds 16 bytes, so an end of 17 is one too many. A begin of -8 is refused by
    // strict reading already as a number, before the span is checked, hence the different kinds.
    // In the last row 4 bytes times 2^62 passes the int64 limit; lenient reading never compares
    // the shape with the bytes and accepts it.
    const struct {
        const char* name;
        std::string entry;
        std::optional<Kind> strict; // nothing: read
        std::optional<Kind> lenient;
    } cases[] = {
        {"not an object", "3", Kind::malformedEntry, std::nullopt},
        {"one offset", R"({"dtype":"F32","shape":[1],"data_offsets":[0]})", Kind::malformedEntry,
         Kind::malformedEntry},
        {"unknown dtype", R"({"dtype":"f32","shape":[1],"data_offsets":[0,4]})", Kind::malformedEntry,
         std::nullopt},
        {"fractional dimension", R"({"dtype":"F32","shape":[1.5],"data_offsets":[0,4]})",
         Kind::malformedEntry, std::nullopt},
        {"dimension no number", R"({"dtype":"F32","shape":["a"],"data_offsets":[0,4]})", Kind::malformedEntry,
         Kind::badShape},
        {"offset no number", R"({"dtype":"F32","shape":[1],"data_offsets":[0,null]})", Kind::malformedEntry,
         Kind::badOffsets},
        {"end before begin", R"({"dtype":"F32","shape":[1],"data_offsets":[8,4]})", Kind::negativeSpan,
         Kind::negativeSpan},
        {"negative begin", R"({"dtype":"F32","shape":[1],"data_offsets":[-8,4]})", Kind::malformedEntry,
         Kind::negativeOffset},
        {"past the data area", R"({"dtype":"F32","shape":[1],"data_offsets":[0,17]})", Kind::overflowsFile,
         Kind::overflowsFile},
        {"fewer bytes than the shape", R"({"dtype":"F32","shape":[2],"data_offsets":[0,4]})",
         Kind::shortOfShape, std::nullopt},
        {"a shape past 64 bits", R"({"dtype":"F32","shape":[4611686018427387904,4],"data_offsets":[0,4]})",
         Kind::shortOfShape, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = file(R"({"t":)" + c.entry + "}");
        for (const auto& [mode, expected] : {std::pair{SafetensorsEntries::strict, c.strict},
                                             std::pair{SafetensorsEntries::lenient, c.lenient}}) {
            const auto error =
                thrown<SafetensorsLayoutError>([&] { (void)readSafetensorsLayout(bytesOf(bytes), mode); });
            // Stops the test on a mismatch, because the lines below dereference both sides. When
            // both are empty the entry was read as expected and there is nothing more to compare.
            ASSERT_EQ(error.has_value(), expected.has_value());
            if (!error) continue;
            EXPECT_EQ(error->kind(), *expected);
            EXPECT_EQ(error->facts().tensor, "t");
        }
    }
}

TEST(SafetensorsLayout, RefusesHeadersThatDoNotFit) {
    // Lowest byte first, this is 2^64 - 4. Adding the 8 bytes of the length field in unsigned
    // arithmetic would wrap to 4 and seem to fit this 10-byte file.
    const std::string nearTwoTo64 = std::string("\xFC\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8) + "{}";
    // Cutting the 10-byte file to 9 leaves one byte for a header that claims two. The nested row
    // has 100 levels, above the limit of 64.
    const struct {
        const char* name;
        std::string bytes;
        Kind kind;
    } cases[] = {
        {"seven bytes", std::string(7, '\0'), Kind::tooSmall},
        {"length past the file", file("{}", "").substr(0, 9), Kind::headerOverflow},
        {"length past 2^63", nearTwoTo64, Kind::headerLengthOutOfRange},
        {"an array", file("[]"), Kind::headerNotObject},
        {"nested past any header", file(std::string(100, '[') + std::string(100, ']')),
         Kind::headerNestedTooDeep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = thrown<SafetensorsLayoutError>(
            [&] { (void)readSafetensorsLayout(bytesOf(c.bytes), SafetensorsEntries::lenient); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.kind);
    }
    // The facts must give the length as stored, 2^64 - 4, not its value as a signed number, which
    // would be -4.
    EXPECT_EQ(thrown<SafetensorsLayoutError>(
                  [&] { (void)readSafetensorsLayout(bytesOf(nearTwoTo64), SafetensorsEntries::strict); })
                  ->facts()
                  .headerLength,
              18446744073709551612ULL);
    // The text is shallow enough to pass the nesting check, so it reaches the parser, whose own
    // exception must come through unwrapped.
    EXPECT_TRUE(thrown<nlohmann::json::exception>(
        [&] { (void)readSafetensorsLayout(bytesOf(file("{x")), SafetensorsEntries::strict); }));
}

} // namespace
} // namespace corvandeli
