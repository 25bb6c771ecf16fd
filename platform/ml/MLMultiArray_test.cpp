/*
 * Pins down the array's contract: raw codes, layout, access, conversion, ownership and refusal of
 * bad input. Several tests run a table of cases in one loop, with SCOPED_TRACE naming the row in a
 * failure. Padded layouts recur because there the logical position and the storage offset differ,
 * which contiguous arrays would hide.
 */
#include "platform/ml/MLMultiArray.hpp"

#include "platform/ml/MLModelError.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

namespace platform::ml {
namespace {

// The codes are written out as numbers so that renumbering the enum fails here, as would a
// mismatch between the enum and multiArrayDataTypeFromRaw.
TEST(MLMultiArray, DataTypesKeepTheirRawCodes) {
    const struct {
        MLMultiArrayDataType type;
        std::int64_t raw;
        std::int64_t size;
    } cases[] = {
        {MLMultiArrayDataType::float64, 65600, 8}, {MLMultiArrayDataType::float32, 65568, 4},
        {MLMultiArrayDataType::float16, 65552, 2}, {MLMultiArrayDataType::int32, 131104, 4},
        {MLMultiArrayDataType::int8, 131080, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(static_cast<std::int64_t>(c.type), c.raw);
        EXPECT_EQ(multiArrayDataTypeFromRaw(c.raw), c.type);
        EXPECT_EQ(elementSize(c.type), c.size);
    }
    EXPECT_EQ(multiArrayDataTypeFromRaw(7), std::nullopt);
}

// Empty strides in a row select the constructor that derives them, so the scalar row goes that way
// too. The padded row expects 32 elements per 20-element row, and 3 * 32 = 96 per plane.
TEST(MLMultiArray, OwnedStorageIsAlignedZeroedAndStrided) {
    const struct {
        const char* name;
        std::vector<std::int64_t> shape;
        std::vector<std::int64_t> strides; // empty = contiguous
        std::vector<std::int64_t> expectedStrides;
        bool contiguous;
    } cases[] = {
        {"contiguous", {2, 3, 4}, {}, {12, 4, 1}, true},
        {"rows padded to 16", {2, 3, 20}, {96, 32, 1}, {96, 32, 1}, false},
        {"scalar", {}, {}, {}, true},
        {"unit dims ignore strides", {1, 5}, {99, 1}, {99, 1}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MLMultiArray a = c.strides.empty()
                                   ? MLMultiArray(c.shape, MLMultiArrayDataType::float32)
                                   : MLMultiArray(c.shape, MLMultiArrayDataType::float32, c.strides);
        EXPECT_EQ(a.strides(), c.expectedStrides);
        EXPECT_EQ(a.isContiguous(), c.contiguous);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.dataPointer()) % 64, 0u);
        // Visits logical elements only; the padding is not checked.
        for (std::int64_t i = 0; i < a.count(); ++i) EXPECT_EQ(a.valueAt(i), 0.0);
    }
}

// Rows hold 3 elements but start 16 apart. Position 5 is index {1, 2}, holding 50 at offset 16 + 2
// = 18, and position 3 starts the second row at offset 16 with 30.
TEST(MLMultiArray, AccessByIndexAndPositionHonoursStrides) {
    MLMultiArray a({2, 3}, MLMultiArrayDataType::int32, {16, 1});
    for (std::int64_t i = 0; i < 6; ++i) a.setValueAt(i, static_cast<double>(i * 10));
    EXPECT_EQ(a.value({1, 2}), 50.0);
    EXPECT_EQ(a.storageOffset({1, 2}), 18);
    EXPECT_EQ(a.data<std::int32_t>()[16], 30);
    EXPECT_THROW((void)a.value({2, 0}), std::out_of_range);
    EXPECT_THROW((void)a.valueAt(6), std::out_of_range);
    // The element type is int32, and data() refuses a float pointer instead of converting,
    // although both types take 4 bytes.
    EXPECT_THROW((void)a.data<float>(), MLModelError);
    const MLMultiArray shared = a; // a handle: same elements
    shared.setValue({0, 0}, 7);
    EXPECT_EQ(a.value({0, 0}), 7.0);
}

// Near 1 a half float moves in steps of 1/1024, so 1 + 1/4096 rounds back to 1. The int8 case
// saturates, the int32 case truncates towards zero, and float64 must come back unchanged.
TEST(MLMultiArray, ConvertsStoredValuesToTheElementType) {
    const struct {
        MLMultiArrayDataType type;
        double in;
        double out;
    } cases[] = {
        {MLMultiArrayDataType::float16, 1.0 + 1.0 / 4096, 1.0},
        {MLMultiArrayDataType::int8, 300, 127},
        {MLMultiArrayDataType::int32, -2.9, -2},
        {MLMultiArrayDataType::float64, 0.1, 0.1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        MLMultiArray a({1}, c.type);
        a.setValueAt(0, c.in);
        EXPECT_EQ(a.valueAt(0), c.out);
    }
}

TEST(MLMultiArray, CallerMemoryIsReleasedByItsDeallocatorOnce) {
    int released = 0;
    {
        auto* memory = static_cast<float*>(std::calloc(4, sizeof(float)));
        memory[3] = 2.5f;
        const MLMultiArray a(memory, {2, 2}, MLMultiArrayDataType::float32, {2, 1}, [&released](void* p) {
            ++released;
            std::free(p);
        });
        // A second handle to the same memory: with one deallocator call per handle, the count
        // below would be 2.
        const MLMultiArray copy = a;
        EXPECT_EQ(copy.value({1, 1}), 2.5);
        EXPECT_EQ(a.dataPointer(), memory);
    }
    // Checked after the inner scope, once both handles are gone.
    EXPECT_EQ(released, 1);
}

TEST(MLMultiArray, HalfArraysOverPaddedPixelBuffers) {
    const auto buffer = Float16PixelBuffer::make(5, 6);
    // Asserted rather than expected, because the lines below dereference the optional.
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->bytesPerRow(), 64);
    const MLMultiArray a(*buffer, {2, 3, 5});
    EXPECT_EQ(a.strides(), (std::vector<std::int64_t>{96, 32, 1}));
    a.setValue({1, 2, 4}, 1.5);
    // Reads the buffer directly to show that the array wrote into it: index {1, 2, 4} is row 1 * 3
    // + 2 = 5, at 32 elements per row, column 4.
    EXPECT_EQ(static_cast<const Float16*>(buffer->baseAddress())[(1 * 3 + 2) * 32 + 4].toFloat(), 1.5f);
    EXPECT_FALSE(Float16PixelBuffer::make(0, 3));
    // The last size, 4, differs from the buffer's width of 5.
    EXPECT_THROW(MLMultiArray(*buffer, {2, 3, 4}), MLModelError);
}

TEST(MLMultiArray, RefusesBadShapes) {
    EXPECT_THROW(MLMultiArray({-1, 2}, MLMultiArrayDataType::float32), MLModelError);
    EXPECT_THROW(MLMultiArray({2, 2}, MLMultiArrayDataType::float32, {1}), MLModelError);
    // The stride 2^40 still fits, but the count of 2^80 does not, so the refusal comes from
    // checkedCount.
    EXPECT_THROW(MLMultiArray({std::int64_t{1} << 40, std::int64_t{1} << 40}, MLMultiArrayDataType::float32),
                 MLModelError);
    // Sizes whose strides overflow, in an array with elements or an empty one.
    constexpr std::int64_t huge = std::int64_t{1} << 62;
    // Here contiguousStrides already throws, as the outermost stride would be 2^124.
    EXPECT_THROW(MLMultiArray({huge, huge, huge}, MLMultiArrayDataType::float32), MLModelError);
    EXPECT_THROW(MLMultiArray({0, huge, huge}, MLMultiArrayDataType::float32), MLModelError);
    // Explicit strides bypass contiguousStrides, so the shape check alone must refuse the non-zero
    // sizes.
    EXPECT_THROW(MLMultiArray({0, huge, huge}, MLMultiArrayDataType::float32, {1, 1, 1}), MLModelError);
}

} // namespace
} // namespace platform::ml
