/*
 * Tests the weight file reader on files that WeightFileWriter builds in memory. Each test adds
 * records, keeps the offsets it gets back, takes the finished bytes and decodes them through one
 * helper that runs the reader's three steps in order. Round trips cover the stored types, while
 * damaged copies of a good file must fail with an exact message.
 */
#include "platform/ml/WeightFile.hpp"

#include "platform/ml/Float16.hpp"
#include "platform/ml/MLModelError.hpp"
#include "platform/ml/testing/ModelBuilder.hpp"
#include "platform/ml/testing/ProgramRunner.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace platform::ml {
namespace {

using testing::WeightFileWriter;

// The pointer is non-null but owns nothing, so the vector must outlive any tensor decoded with it.
std::shared_ptr<const void> own(const std::vector<std::byte>& file) {
    return std::shared_ptr<const void>(std::shared_ptr<void>(), file.data());
}

// readBlobRecord adds the offset to the name it is given, but decodeBlob uses it as it stands.
// Expected messages therefore read "w.bin offset 64: ..." for record faults and "w.bin: ..." for
// type, shape and count faults.
Tensor decodeAt(const std::vector<std::byte>& file, std::uint64_t offset, DType type, const Shape& shape) {
    checkWeightFileHeader(file, "w.bin");
    return decodeBlob(readBlobRecord(file, offset, "w.bin"), type, shape, own(file), "w.bin");
}

TEST(WeightFile, DecodesEveryStoredType) {
    WeightFileWriter w;
    const std::vector<float> f32{1.5f, -2.0f, 3.25f};
    const std::vector<float> f16{0.5f, -65504.0f};
    const std::vector<std::int8_t> i8{-128, 0, 127};
    const std::vector<std::uint8_t> u8{0, 200, 255};
    const std::vector<std::int32_t> i32{-7, 1 << 30};
    // The same two values are stored under codes 6 and 7, so 0xFFFF must come back as -1 for int16
    // and as 65535 for uint16.
    const std::vector<std::uint16_t> i16raw{0xFFFF, 0x0002};
    struct Case {
        const char* name;
        std::uint64_t offset;
        DType type;
        Shape shape;
        std::vector<double> values;
    };
    // Each case appends its record while the list is being built. Braced initialisers run left to
    // right, so the records lie in the file in the order of the cases.
    const std::vector<Case> cases{
        {"fp32", w.addFloat32(f32), DType::fp32, {3}, {1.5, -2, 3.25}},
        {"fp16", w.addFloat16(f16), DType::fp16, {2}, {0.5, -65504}},
        {"int8", w.addInt8(i8), DType::int8, {3}, {-128, 0, 127}},
        {"uint8", w.addUInt8(u8), DType::uint8, {3}, {0, 200, 255}},
        {"int32", w.addInt32(i32), DType::int32, {2}, {-7, 1 << 30}},
        {"int16", w.add(6, std::as_bytes(std::span(i16raw))), DType::int16, {2}, {-1, 2}},
        {"uint16", w.add(7, std::as_bytes(std::span(i16raw))), DType::uint16, {2}, {65535, 2}},
        {"int4 sign-extends",
         w.addPacked(8, 4, std::vector<std::uint8_t>{0x7, 0x8, 0xF}),
         DType::int4,
         {3},
         {7, -8, -1}},
        {"uint1",
         w.addPacked(9, 1, std::vector<std::uint8_t>{1, 0, 1, 1, 0, 0, 0, 0, 1}),
         DType::uint1,
         {9},
         {1, 0, 1, 1, 0, 0, 0, 0, 1}},
        {"uint2",
         w.addPacked(10, 2, std::vector<std::uint8_t>{3, 0, 2, 1, 3}),
         DType::uint2,
         {5},
         {3, 0, 2, 1, 3}},
        {"uint3 straddles bytes",
         w.addPacked(12, 3, std::vector<std::uint8_t>{7, 1, 6, 5}),
         DType::uint3,
         {2, 2},
         {7, 1, 6, 5}},
        {"uint4",
         w.addPacked(11, 4, std::vector<std::uint8_t>{0xA, 0x5, 0xF}),
         DType::uint4,
         {3},
         {10, 5, 15}},
        {"uint6", w.addPacked(13, 6, std::vector<std::uint8_t>{63, 1, 32}), DType::uint6, {3}, {63, 1, 32}},
    };
    // Taken only after all cases are built, since bytes() copies the records added so far.
    const auto file = w.bytes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Tensor t = decodeAt(file, c.offset, c.type, c.shape);
        EXPECT_EQ(t.shape(), c.shape);
        EXPECT_EQ(testing::valuesOf(t), c.values);
    }
}

TEST(WeightFile, PacksLowNibbleFirst) {
    WeightFileWriter w;
    // Raw bytes are given instead of calling addPacked, so this checks the reader's bit order
    // without relying on the writer's: 0x21 must give 1 and then 2.
    const std::byte packed[] = {std::byte{0x21}, std::byte{0x43}};
    const auto offset = w.add(11, packed);
    EXPECT_EQ(testing::valuesOf(decodeAt(w.bytes(), offset, DType::uint4, {4})),
              (std::vector<double>{1, 2, 3, 4}));
}

TEST(WeightFile, RefusesDamagedFiles) {
    WeightFileWriter w;
    const std::vector<float> values{1, 2, 3, 4};
    // The layout is header at 0, this record at 64, its 16 data bytes at 128 to 143 and padding up
    // to 192, where the empty record starts.
    const auto offset = w.addFloat32(values);
    const auto empty = w.addFloat32({});
    const auto good = w.bytes();
    // Returns a changed copy, so `good` stays intact for the other cases. It writes the first
    // `bytes` bytes of the value as held in memory, which are its low bytes on a little-endian
    // host.
    auto patch = [&](std::size_t at, std::uint64_t value, int bytes) {
        auto f = good;
        std::memcpy(f.data() + at, &value, static_cast<std::size_t>(bytes));
        return f;
    };
    // Each case is shaped to reach one particular check. The data offset of 2^64 - 5 plus 16 bytes
    // would wrap to 11, so a bounds test by addition would accept it. Eight fp16 elements also
    // fill 16 bytes, so only the type code can expose that mismatch. The 140-byte file keeps the
    // whole record but just 12 of its 16 data bytes.
    const struct {
        const char* name;
        std::vector<std::byte> file;
        std::uint64_t offset;
        DType type;
        Shape shape;
        std::string text;
    } cases[] = {
        {"short header",
         std::vector<std::byte>(good.begin(), good.begin() + 10),
         offset,
         DType::fp32,
         {4},
         "w.bin: weight file is shorter than its header"},
        {"version 1", patch(4, 1, 4), offset, DType::fp32, {4}, "w.bin: unsupported weight file version 1"},
        {"offset past the end",
         good,
         4096,
         DType::fp32,
         {4},
         "w.bin offset 4096: weight record lies outside the file"},
        {"offset into the header",
         good,
         0,
         DType::fp32,
         {4},
         "w.bin offset 0: weight record lies outside the file"},
        {"misaligned offset",
         good,
         65,
         DType::fp32,
         {4},
         "w.bin offset 65: weight record is not 64-byte aligned"},
        {"bad sentinel",
         patch(offset, 0x12345678, 4),
         offset,
         DType::fp32,
         {4},
         "w.bin offset 64: weight record has a bad sentinel"},
        {"size past the end",
         patch(offset + 8, 1u << 20, 8),
         offset,
         DType::fp32,
         {4},
         "w.bin offset 64: weight data lies outside the file"},
        {"data offset past the end",
         patch(offset + 16, ~std::uint64_t{0} - 4, 8),
         offset,
         DType::fp32,
         {4},
         "w.bin offset 64: weight data lies outside the file"},
        {"type mismatch",
         good,
         offset,
         DType::fp16,
         {8},
         "w.bin: weight data type code 2 does not match the declared fp16"},
        {"count mismatch",
         good,
         offset,
         DType::fp32,
         {5},
         "w.bin: weight data holds 16 bytes but [5] of fp32 needs 20"},
        {"empty weight whose other dimensions overflow",
         good,
         empty,
         DType::fp32,
         {0, std::int64_t{1} << 62, std::int64_t{1} << 62},
         "w.bin: declared shape is too large"},
        {"truncated file",
         std::vector<std::byte>(good.begin(), good.begin() + 140),
         offset,
         DType::fp32,
         {4},
         "w.bin offset 64: weight data lies outside the file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)decodeAt(c.file, c.offset, c.type, c.shape);
            ADD_FAILURE() << "no error";
        } catch (const MLModelError& e) {
            EXPECT_EQ(e.kind(), MLModelError::Kind::corrupt);
            // Comparing the whole text also shows which check fired, so a change in their order is
            // noticed.
            EXPECT_EQ(e.description(), c.text);
        }
    }
}

TEST(WeightFile, RefusesSubBytePaddingThatDisagrees) {
    WeightFileWriter w;
    const auto offset = w.addPacked(11, 4, std::vector<std::uint8_t>{1, 2, 3}); // 2 bytes, 4 padding bits
    // Two bytes have room for four nibbles, but (16 - 4) / 4 leaves three, so the shape [4] must
    // be refused and [3] accepted.
    EXPECT_THROW((void)decodeAt(w.bytes(), offset, DType::uint4, {4}), MLModelError);
    EXPECT_EQ(testing::valuesOf(decodeAt(w.bytes(), offset, DType::uint4, {3})),
              (std::vector<double>{1, 2, 3}));
}

} // namespace
} // namespace platform::ml
