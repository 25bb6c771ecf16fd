/*
 * Checks the safetensors reader against prepared files: converted values, refused conversions,
 * accepted edge cases, malformed files and errors passed on from below. The files come from the
 * folder that SORABENI_TESTDATA names. Most expectations pin the full error text, so rewording a
 * message in the reader means changing it here as well.
 */
#include "audio/tts/cosyvoice3/SafetensorsFile.hpp"

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio/tts/cosyvoice3/CosyVoice3Error.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
using platform::testing::thrown;

fs::path testdata(const std::string& name) {
    // The variable has to be set before the tests run: getenv() returns null otherwise, and a path
    // cannot be built from null.
    return fs::path(std::getenv("SORABENI_TESTDATA")) / name;
}

TEST(SafetensorsFile, ReadsTensorsWrittenByNumpy) {
    const SafetensorsFile file(testdata("valid.safetensors"));
    EXPECT_FALSE(file.contains("__metadata__"));
    EXPECT_EQ(file.info("f32").shape, (std::vector<int64_t>{1, 3}));
    // This tensor opens the data area, so its start equals payloadStart(); that shows dataStart to
    // be a file offset and not one relative to the data area.
    EXPECT_EQ(file.info("f32").dataStart, file.payloadStart());
    EXPECT_EQ(file.asFloat32("f32"), (std::vector<float>{1.5f, -2.0f, 3.25f}));
    // Doubles round to the nearest float; one beyond the float range becomes infinity.
    EXPECT_EQ(file.asFloat32("f64"), (std::vector<float>{0.1f, INFINITY, -2.5f}));
    EXPECT_EQ(file.asInt32("i32"), (std::vector<int32_t>{7, -8}));
    EXPECT_EQ(file.asInt32("i64"), (std::vector<int32_t>{5, -1})); // 2^32 + 5 keeps its low bits
    EXPECT_EQ(file.scalarInt32("i32"), 7);
    // Raw bytes are available even for a type that neither conversion accepts; 4 bytes hold two
    // half-precision values.
    EXPECT_EQ(file.bytes("f16").size(), 4u);
}

TEST(SafetensorsFile, RefusesWhatItCannotConvertAndStaysUsable) {
    const SafetensorsFile file(testdata("valid.safetensors"));
    // The calls are stored as functions, so nothing throws until thrown() runs them one by one
    // inside the loop.
    const struct {
        std::function<void()> call;
        const char* text;
    } cases[] = {
        {[&] { (void)file.asFloat32("f16"); },
         "Invalid safetensors file: asFloat32 unsupported for dtype F16"},
        {[&] { (void)file.asInt32("f32"); }, "Invalid safetensors file: asInt32 unsupported for dtype F32"},
        {[&] { (void)file.asFloat32("absent"); }, "Invalid safetensors file: tensor not found: absent"},
        {[&] { (void)file.bytes("absent"); }, "Invalid safetensors file: tensor not found: absent"},
        {[&] { (void)file.scalarInt32("empty"); }, "Invalid safetensors file: tensor empty is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto error = thrown<CosyVoice3Error>(c.call);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), CosyVoice3Error::Kind::invalidSafetensors);
        // description() carries the prefix "Invalid safetensors file: ", while message(), compared
        // in the malformed-file test, does not.
        EXPECT_EQ(error->description(), c.text);
    }
    // Reads once more after the failures, to show that a refused call leaves the object usable.
    EXPECT_EQ(file.asFloat32("f32").size(), 3u);
}

TEST(SafetensorsFile, AcceptsEdgesOfTheLayout) {
    EXPECT_TRUE(SafetensorsFile(testdata("header-fills-file.safetensors")).tensors().empty());
    for (const char* name : {"metadata-string.safetensors", "metadata-null.safetensors"}) {
        SCOPED_TRACE(name);
        const SafetensorsFile file(testdata(name));
        // The metadata entry must not count as a tensor, which leaves just "x".
        EXPECT_EQ(file.tensors().size(), 1u);
        EXPECT_EQ(file.asFloat32("x"), std::vector<float>{1.0f});
    }
}

TEST(SafetensorsFile, RefusesMalformedFilesAtOpening) {
    const auto path = [](const char* name) { return testdata(name).string(); };
    // A 10-byte file has 10 - 8 = 2 bytes left for the header, so a length of 3 is refused. The
    // length 18446744073709551612 is 2^64 - 4: adding 8 in 64 bits would wrap to 4 and seem to
    // fit, so this case guards the comparison against overflow.
    const struct {
        const char* file;
        std::string text;
    } cases[] = {
        {"seven-bytes.safetensors", "file smaller than 8 byte header: " + path("seven-bytes.safetensors")},
        {"header-one-past.safetensors", "header length 3 exceeds file size 10"},
        {"header-near-2-64.safetensors", "header length 18446744073709551612 exceeds file size 10"},
        {"array-header.safetensors", "header is not a JSON object"},
        {"lower-case-dtype.safetensors", "bad entry for tensor t"},
        {"missing-shape.safetensors", "bad entry for tensor t"},
        {"one-offset.safetensors", "bad entry for tensor t"},
        {"three-offsets.safetensors", "bad entry for tensor t"},
        {"fractional-dim.safetensors", "bad entry for tensor t"},
        {"negative-dim.safetensors", "bad entry for tensor t"},
        // Offsets and sizes are checked before anything is read, so no later read can leave the file.
        {"end-past-data.safetensors",
         "data offsets [0, 20] of tensor t lie outside the data area of 16 bytes"},
        {"begin-after-end.safetensors",
         "data offsets [8, 4] of tensor t lie outside the data area of 16 bytes"},
        {"short-for-shape.safetensors", "tensor t holds 16 bytes but its shape [2, 3] of F32 needs 24"},
        {"shape-overflow.safetensors",
         "tensor t holds 16 bytes but its shape [4611686018427387904, 4] of F32 needs more"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Construction alone has to throw; no tensor is read, which proves that the checks happen
        // at opening.
        const auto error = thrown<CosyVoice3Error>([&] { SafetensorsFile file(testdata(c.file)); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), CosyVoice3Error::Kind::invalidSafetensors);
        EXPECT_EQ(error->message(), c.text);
    }
}

TEST(SafetensorsFile, PassesOnJsonAndFileErrors) {
    // Text that ends before any JSON value is a syntax error and not a layout failure, so the
    // library's own exception must arrive unchanged. The expected text is nlohmann's wording and
    // may differ with another release of it.
    const auto empty = platform::testing::thrown<nlohmann::json::exception>(
        [&] { (void)SafetensorsFile(testdata("zero-length.safetensors")); });
    ASSERT_TRUE(empty);
    EXPECT_STREQ(empty->what(),
                 "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
                 "parsing value - unexpected end of input; expected '[', '{', or a literal");
    // The mapping is opened before the constructor's try block, so a missing file keeps its
    // FileError. The end of the message is the system's text for a missing file.
    const auto absent = platform::testing::thrown<platform::system::FileError>(
        [&] { (void)SafetensorsFile(testdata("absent.safetensors")); });
    ASSERT_TRUE(absent);
    EXPECT_EQ(std::string(absent->what()),
              "Could not map \"" + testdata("absent.safetensors").string() + "\": No such file or directory");
}

} // namespace
} // namespace corvandeli
