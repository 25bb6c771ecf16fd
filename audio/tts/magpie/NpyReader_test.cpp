/*
 * Tests the .npy reader on sample files from a test data folder and on files put together in
 * memory. The helpers header, payloadOf and npyFile build such a file from its parts, and reasonOf
 * parses it and returns the reason of the failure, if there was one. Accepted layouts are compared
 * by shape and values, refused ones by their exact error text, so rewording a message in the
 * reader means changing it here too.
 */
#include "audio/tts/magpie/NpyReader.hpp"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/tts/magpie/MagpieError.hpp"
#include "platform/dsp/Half.hpp"
#include "platform/system/Files.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
using platform::testing::thrown;

// SORABENI_TESTDATA must be set before the tests run, because a path cannot be built from the null
// that getenv otherwise returns.
fs::path testdata(const std::string& name) {
    return fs::path(std::getenv("SORABENI_TESTDATA")) / name;
}

// The span borrows the string's memory, so the string has to outlive it.
std::span<const std::byte> bytesOf(const std::string& text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

// A version-1 file: magic, version, header length, header, payload.
std::string npyFile(const std::string& header, const std::string& payload, unsigned char major = 1,
                    unsigned char minor = 0) {
    // The hex escape ends at the N, which is not a hex digit, so the first byte is 0x93.
    std::string file = "\x93NUMPY";
    file += static_cast<char>(major);
    file += static_cast<char>(minor);
    const auto length = header.size();
    // Low byte first. Two bytes are enough for version 1 as long as the header stays below 65536
    // bytes.
    file += static_cast<char>(length & 0xFF);
    file += static_cast<char>((length >> 8) & 0xFF);
    // Versions 2 and 3 widen the length field to four bytes. Other version numbers keep the short
    // form, as the reader refuses them before it looks at the length.
    if (major == 2 || major == 3) {
        file += static_cast<char>((length >> 16) & 0xFF);
        file += static_cast<char>((length >> 24) & 0xFF);
    }
    return file + header + payload;
}

// The shape and the bool go in unquoted and unchecked, so a test can pass malformed text for
// either. No padding is added, so the payload may start at an unaligned offset.
std::string header(const std::string& descr, const std::string& shape, const std::string& fortran = "False") {
    return "{'descr': '" + descr + "', 'fortran_order': " + fortran + ", 'shape': " + shape + ", }\n";
}

// Copies the values as they lie in memory, so T must be trivially copyable.
template <typename T>
std::string payloadOf(const std::vector<T>& values) {
    std::string bytes(values.size() * sizeof(T), '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// Returns nothing when the file parses. Otherwise it also checks the error's kind and that the
// name given to parse comes back, so callers need to compare just the reason.
std::optional<std::string> reasonOf(const std::string& file) {
    const auto error = thrown<MagpieError>([&] { (void)NpyReader::parse(bytesOf(file), "t.npy"); });
    if (!error) return std::nullopt;
    EXPECT_EQ(error->kind(), MagpieError::Kind::invalidNpyFile);
    EXPECT_EQ(error->text(), "t.npy");
    return error->secondText();
}

// Loads nine files, three versions times three types. The float and half files share one list of
// expected values, which works because these six numbers are exact in half precision.
TEST(NpyReader, ReadsEveryVersionAndTypeNumpyWrites) {
    const std::vector<float> values = {-1.0f, -0.5f, 0.0f, 0.5f, 1.0f, 1.5f};
    const std::vector<float> ints = {1.0f, -2.0f, 16777216.0f}; // 2^24 + 1 rounds to 2^24.
    struct Case {
        const char* file;
        NpyReader::DType dtype;
    };
    for (const char* version : {"v1", "v2", "v3"}) {
        for (const auto& [suffix, dtype] :
             {Case{"_f4.npy", NpyReader::DType::float32}, Case{"_f2.npy", NpyReader::DType::float16},
              Case{"_i4.npy", NpyReader::DType::int32}}) {
            const std::string name = std::string(version) + suffix;
            SCOPED_TRACE(name);
            const auto array = NpyReader::load(testdata(name));
            EXPECT_EQ(array.dtype, dtype);
            // The integer files hold one dimension of three, the others two rows of three.
            if (dtype == NpyReader::DType::int32) {
                EXPECT_EQ(array.shape, std::vector<int64_t>{3});
                EXPECT_EQ(array.data, ints);
            } else {
                EXPECT_EQ(array.shape, (std::vector<int64_t>{2, 3}));
                EXPECT_EQ(array.data, values);
            }
        }
    }
    // 1e-3f has no exact binary form, so equality here shows that float32 data arrives without a
    // further rounding.
    const auto vector = NpyReader::load(testdata("vector_f4.npy"));
    EXPECT_EQ(vector.shape, std::vector<int64_t>{3});
    EXPECT_EQ(vector.data, (std::vector<float>{0.25f, -4.0f, 1e-3f}));
}

// The refusals concern element type, byte order, Fortran order and the scalar, whose empty shape
// tuple leaves no dimension to read.
TEST(NpyReader, RefusesWhatNumpyWritesInOtherLayouts) {
    struct Case {
        const char* file;
        const char* reason;
    };
    for (const auto& [file, reason] : {
             Case{"be_f4.npy", "unsupported dtype '>f4'"},
             Case{"le_f8.npy", "unsupported dtype '<f8'"},
             Case{"le_i8.npy", "unsupported dtype '<i8'"},
             Case{"u4.npy", "unsupported dtype '<u4'"},
             Case{"fortran_f4.npy", "Fortran-order arrays are not supported"},
             Case{"scalar_f4.npy", "could not parse shape ''"},
         }) {
        SCOPED_TRACE(file);
        const auto error = thrown<MagpieError>([&] { (void)NpyReader::load(testdata(file)); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), MagpieError::Kind::invalidNpyFile);
        // load reports the last path component, not the whole path.
        EXPECT_EQ(error->text(), file);
        EXPECT_EQ(error->secondText(), reason);
    }
}

// Compares the conversion first with a stored float32 version of the same values, then with the
// platform's conversion over the whole 16-bit range.
TEST(NpyReader, HalfPrecisionMatchesNumpyAndTheHardwareConversion) {
    const auto halves = NpyReader::load(testdata("special_halves_f2.npy"));
    const auto expected = NpyReader::load(testdata("special_halves_as_f4.npy"));
    // Has to stop the test on a mismatch, since the loop indexes both vectors with one counter.
    ASSERT_EQ(halves.data.size(), expected.data.size());
    for (std::size_t i = 0; i < halves.data.size(); ++i) {
        // Bits are compared because a NaN is unequal to itself and -0.0 equals 0.0 as floats.
        EXPECT_EQ(std::bit_cast<uint32_t>(halves.data[i]), std::bit_cast<uint32_t>(expected.data[i])) << i;
    }
    // Every pattern against the compiler's binary16 type, bit for bit. The hardware conversion
    // quiets a signalling NaN; the reader, like numpy, keeps its payload as it stands.
    for (uint32_t bits = 0; bits < 65536; ++bits) {
        const float reference =
            platform::dsp::toFloat(platform::dsp::halfFromBits(static_cast<uint16_t>(bits)));
        uint32_t ours = std::bit_cast<uint32_t>(NpyReader::halfToFloat(static_cast<uint16_t>(bits)));
        // Sets the quiet bit on our side before comparing. For 0x7C01 the reader gives 0x7F802000,
        // which becomes 0x7FC02000.
        if (std::isnan(reference)) ours |= 0x00400000u;
        // An assertion, so that a broken conversion stops at the first bad pattern instead of
        // reporting thousands.
        ASSERT_EQ(ours, std::bit_cast<uint32_t>(reference)) << bits;
    }
    // The smallest subnormal, which takes the longest way through the normalising loop.
    EXPECT_EQ(NpyReader::halfToFloat(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(NpyReader::halfToFloat(0x7C00), std::numeric_limits<float>::infinity());
}

// Departures from the usual header that the reader tolerates. Each variant has to give the same
// three floats with shape [3].
TEST(NpyReader, HeaderVariantsThatParse) {
    const std::string payload = payloadOf(std::vector<float>{1, 2, 3});
    struct Case {
        const char* label;
        std::string file;
    };
    // The minor version is not examined. In "( \t+3 , ,)" the pieces are a padded +3, a blank and
    // an empty one, so 3 alone remains. The later True belongs to another key and must not turn
    // fortran_order on. In "(3, x, 1e2)" the last two pieces contain letters and are dropped
    // whole, so 1e2 counts neither as 1 nor as 100.
    for (const auto& [label, file] : {
             Case{"minor version 7", npyFile(header("<f4", "(3,)"), payload, 1, 7)},
             Case{"v2 header length", npyFile(header("<f4", "(3,)"), payload, 2)},
             Case{"native order", npyFile(header("=f4", "(3,)"), payload)},
             Case{"no byte order", npyFile(header("|f4", "(3,)"), payload)},
             Case{"spaces and signs", npyFile(header("<f4", "( \t+3 , ,)"), payload)},
             Case{"True after False",
                  npyFile("{'descr': '<f4', 'fortran_order': False, 'shape': (3,), 'x': True}", payload)},
             Case{"unparsable pieces dropped", npyFile(header("<f4", "(3, x, 1e2)"), payload)},
         }) {
        SCOPED_TRACE(label);
        const auto array = NpyReader::parse(bytesOf(file), "t.npy");
        EXPECT_EQ(array.shape, std::vector<int64_t>{3});
        EXPECT_EQ(array.data, (std::vector<float>{1, 2, 3}));
    }
}

TEST(NpyReader, MalformedFilesGiveTheirReason) {
    // 2560 floats fill the shape (10, 256) and take 10240 bytes, the number in the size mismatch
    // texts below.
    const std::string payload = payloadOf(std::vector<float>(2560, 0.5f));
    const std::string good = npyFile(header("<f4", "(10, 256)"), payload);
    // Exactly ten bytes: magic, major version 2, minor version 0 and half of the four-byte length.
    // That passes the first size check but not the twelve bytes version 2 needs.
    std::string v2Truncated = "\x93NUMPY";
    v2Truncated += '\x02';
    // The explicit length keeps the embedded zero bytes; a plain literal would end at the first
    // one.
    v2Truncated += std::string("\0\x10\0\0", 3);
    struct Case {
        const char* label;
        std::string file;
        std::string reason;
    };
    // The cases follow roughly the order of the reader's checks, and a file must be sound up to
    // the part under test or an earlier reason would appear. Header cases can carry an empty
    // payload because its size is compared last. The number with twenty nines exceeds int64_t, so
    // it is dropped and no dimension remains. For the last case the byte count would be 4 * 2^32 *
    // 2^32 = 2^66, also beyond int64_t.
    const Case cases[] = {
        {"nine bytes", good.substr(0, 9), "file too small"},
        {"zip file", "PK\x03\x04" + good.substr(4), "bad magic byte 0"},
        {"no leading byte", "NUMPY" + good.substr(5), "bad magic byte 0"},
        {"wrong letter", "\x93NUMPx" + good.substr(6), "bad magic byte 5"},
        {"version 4", npyFile(header("<f4", "(3,)"), "", 4, 0), "unsupported NPY version 4.0"},
        {"version 0", npyFile(header("<f4", "(3,)"), "", 0, 9), "unsupported NPY version 0.9"},
        {"v2 in ten bytes", v2Truncated, "truncated v2 header"},
        {"header past the end", good.substr(0, 40), "header out of range"},
        {"non-ASCII",
         npyFile("{'descr': '<f4', 'fortran_order': False, 'shape': (3,), '\xC3\xA9'}",
                 payloadOf(std::vector<float>{1, 2, 3})),
         "non-ASCII header"},
        {"double quotes", npyFile(R"({"descr": "<f4", "fortran_order": False, "shape": (3,)})", ""),
         "missing header key 'descr'"},
        {"no descr value", npyFile("{'descr'", ""), "missing value for 'descr'"},
        {"open descr value", npyFile("{'descr': '<f4", ""), "unterminated value for 'descr'"},
        {"no fortran key", npyFile("{'descr': '<f4', 'shape': (3,)}", ""),
         "missing header key 'fortran_order'"},
        {"no bool", npyFile("{'descr': '<f4', 'fortran_order': 0, 'shape': (3,)}", ""),
         "missing bool value for 'fortran_order'"},
        {"no shape key", npyFile("{'descr': '<f4', 'fortran_order': False}", ""), "missing 'shape' key"},
        {"no open paren", npyFile("{'descr': '<f4', 'fortran_order': False, 'shape': 3}", ""),
         "missing '(' in shape"},
        {"no close paren", npyFile("{'descr': '<f4', 'fortran_order': False, 'shape': (3,", ""),
         "missing ')' in shape"},
        {"no dimension", npyFile(header("<f4", "(x, )"), ""), "could not parse shape 'x, '"},
        {"overflowing dimension", npyFile(header("<f4", "(99999999999999999999,)"), ""),
         "could not parse shape '99999999999999999999,'"},
        {"unsigned type", npyFile(header("<u4", "(3,)"), ""), "unsupported dtype '<u4'"},
        {"fortran", npyFile(header("<f4", "(3,)", "True"), ""), "Fortran-order arrays are not supported"},
        {"one byte short", good.substr(0, good.size() - 1),
         "payload size mismatch (expected 10240, file has 10239)"},
        {"one byte over", good + "x", "payload size mismatch (expected 10240, file has 10241)"},
        {"half payload as floats", npyFile(header("<f2", "(10, 256)"), payload),
         "payload size mismatch (expected 5120, file has 10240)"},
        {"negative dimension", npyFile(header("<f4", "(-1, 4)"), ""), "negative dimension in shape [-1, 4]"},
        {"element count overflows", npyFile(header("<f4", "(4294967296, 4294967296)"), ""),
         "shape [4294967296, 4294967296] is too large"},
    };
    for (const auto& [label, file, reason] : cases) {
        SCOPED_TRACE(label);
        EXPECT_EQ(reasonOf(file), reason);
    }
    // The unmodified file has to parse, otherwise the cases cut from it could be failing for an
    // unrelated reason.
    EXPECT_EQ(reasonOf(good), std::nullopt);
}

TEST(NpyReader, ErrorTextAndShapeRequirement) {
    // 252 floats are 1008 bytes, while (1, 256) asks for 256 * 4 = 1024.
    const std::string file = npyFile(header("<f4", "(1, 256)"), payloadOf(std::vector<float>(252, 0)));
    const auto error = thrown<MagpieError>([&] { (void)NpyReader::parse(bytesOf(file), "pos_emb.npy"); });
    ASSERT_TRUE(error);
    // Checks the complete message once, with the kind, name and reason joined; the other tests
    // look at the parts.
    EXPECT_STREQ(error->what(),
                 "Invalid .npy file at pos_emb.npy: payload size mismatch (expected 1024, file has 1008)");

    // The temporary file string lives until the end of this statement, and the array holds its own
    // data after that.
    const auto array = NpyReader::parse(
        bytesOf(npyFile(header("<f4", "(1, 256)"), payloadOf(std::vector<float>(256, 0)))), "speaker_0.npy");
    EXPECT_NO_THROW(array.requireShape({1, 256}, "speaker_0.npy"));
    // Too few dimensions, a wrong size and an extra dimension. The first and last have the right
    // number of elements, so comparing counts would not catch them.
    for (const auto& expected :
         {std::vector<int64_t>{256}, std::vector<int64_t>{1, 255}, std::vector<int64_t>{1, 256, 1}}) {
        const auto mismatch = thrown<MagpieError>([&] { array.requireShape(expected, "speaker_0.npy"); });
        ASSERT_TRUE(mismatch);
        EXPECT_EQ(mismatch->secondText(),
                  "expected shape " + NpyReader::shapeText(expected) + ", got [1, 256]");
    }
    EXPECT_EQ(NpyReader::shapeText(std::vector<int64_t>{110, 768}), "[110, 768]");
}

// Failing to open the file has to surface as the platform's FileError, not be turned into a
// MagpieError.
TEST(NpyReader, FileErrorsPassThrough) {
    const auto path = testdata("no_such_file.npy");
    try {
        (void)NpyReader::load(path);
        // Without this the test would pass when load throws nothing.
        ADD_FAILURE() << "a missing file was read";
    } catch (const platform::system::FileError& error) {
        EXPECT_EQ(error.what(), "Could not map \"" + path.string() + "\": No such file or directory");
    }
}

} // namespace
} // namespace corvandeli
