/*
 * Builds tensors from a shape and a flat list of scalars, checks that the same scalars and a
 * multi-array of matching type come back, and expects MLModelError when type, count or shape does
 * not fit.
 */
#include "platform/ml/MLTensor.hpp"

#include "platform/ml/MLModelError.hpp"

#include <gtest/gtest.h>

namespace platform::ml {
namespace {

TEST(MLTensor, HandsOutItsScalarsInRowMajorOrder) {
    const std::vector<float> f{1, 2, 3, 4, 5, 6};
    const MLTensor t({2, 3}, f);
    EXPECT_EQ(t.scalars<float>(), f);
    EXPECT_EQ(t.scalarCount(), 6);
    const MLMultiArray a = t.multiArray();
    EXPECT_EQ(a.shape(), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(a.dataType(), MLMultiArrayDataType::float32);
    // Row 1, column 0 is scalar 1 * 3 + 0 = 3, counted from zero.
    EXPECT_EQ(a.value({1, 0}), 4.0);

    const std::vector<Float16> h{Float16(1.5f), Float16(-2.0f)};
    const MLTensor half({2}, h);
    EXPECT_EQ(half.multiArray().dataType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(half.multiArray().valueAt(1), -2.0);
    EXPECT_THROW((void)half.scalars<float>(), MLModelError);

    const MLTensor empty({0}, std::span<const std::int32_t>());
    EXPECT_TRUE(empty.scalars<std::int32_t>().empty());
    // The shape needs three scalars and the span holds two.
    EXPECT_THROW(MLTensor({3}, std::span<const float>(f.data(), 2)), MLModelError);
    EXPECT_EQ(scalarTypeName(MLTensorScalarType::boolean), "Bool");
}

TEST(MLTensor, RefusesShapesWhoseSizesOverflow) {
    // Sizes that multiply past 64 bits may wrap to the number of scalars given, or to none.
    const std::vector<float> four{1, 2, 3, 4};
    // (2^62 + 1) * 4 is 2^64 + 4, which wraps to 4, the count given.
    EXPECT_THROW(MLTensor({(std::int64_t{1} << 62) + 1, 4}, four), MLModelError);
    // 2^32 * 2^32 is 2^64, which wraps to 0 and would match the empty span.
    EXPECT_THROW(MLTensor({std::int64_t{1} << 32, std::int64_t{1} << 32}, std::span<const float>()),
                 MLModelError);
}

} // namespace
} // namespace platform::ml
