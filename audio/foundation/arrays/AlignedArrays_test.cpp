/*
 * Pins down the padded memory layout of aligned arrays and the code that copies, views and pools
 * them. Most tests fill arrays through logical indices, run one operation and compare logical
 * values again, so a copy that ignored row padding would show up as misplaced elements. The pool
 * and view tests look at shared storage instead, and keep earlier handles alive so that a new
 * allocation cannot land on the same address. Failures surface as ANEMemoryError from the
 * utilities and as DiarizerError from the optimizer. The last test covers feature providers that
 * pass stored values on under other names.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "audio/foundation/arrays/ANEMemoryOptimizer.hpp"
#include "audio/foundation/arrays/ANEMemoryUtils.hpp"
#include "audio/foundation/arrays/ZeroCopyFeatureProvider.hpp"
#include "audio/foundation/common/DiarizerError.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// Gives the elements in row-major order without the padding, so index i here is the element that
// setValueAt(i) writes.
std::vector<float> logicalValues(const MLMultiArray& array) {
    return array.floatValues();
}

TEST(ANEMemoryUtils, StridesPadOnlyTheInnermostDimension) {
    // The innermost size is rounded up to a multiple of 16 and the outer strides multiply from
    // there: 20 becomes 32, then 3 x 32 = 96; 589 becomes 37 x 16 = 592. A one-dimensional shape
    // has no outer stride to carry the padding, so {100} gives {1}.
    const struct {
        std::vector<int64_t> shape;
        std::vector<int64_t> strides;
    } cases[] = {
        {{2, 3, 20}, {96, 32, 1}}, {{1, 256}, {256, 1}}, {{100}, {1}}, {{}, {}},
        {{4, 3}, {16, 1}},         {{2, 589}, {592, 1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides(c.shape), c.strides);
    }
}

TEST(ANEMemoryUtils, AlignedArraysAreAlignedZeroedAndPadded) {
    const auto array = ANEMemoryUtils::createAlignedArray({2, 3, 20}, MLMultiArrayDataType::float16, true);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array.dataPointer()) % 64, 0U);
    EXPECT_EQ(array.strides(), (std::vector<int64_t>{96, 32, 1}));
    // 2 x 96 elements with the padding; the logical count is 2 x 3 x 20 = 120.
    EXPECT_EQ(ANEMemoryUtils::spanElements(array), 192);
    // An empty shape still holds one element, so index 0 must be readable.
    const auto scalar = ANEMemoryUtils::createAlignedArray({}, MLMultiArrayDataType::float32, true);
    EXPECT_EQ(scalar.valueAt(0), 0.0);
    const auto small = ANEMemoryUtils::createAlignedArray({3}, MLMultiArrayDataType::float32, true);
    for (int64_t i = 0; i < 3; ++i) EXPECT_EQ(small.valueAt(i), 0.0);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(MLMultiArrayDataType::float64), 8);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(MLMultiArrayDataType::int32), 4);
}

TEST(ANEMemoryOptimizer, PooledBuffersAreReusedOnlyForTheSameShapeAndType) {
    ANEMemoryOptimizer optimizer;
    const auto first = optimizer.getPooledBuffer("vad_audio_input", {1, 4096}, MLMultiArrayDataType::float32);
    // The array is a handle: writing through a const one changes the shared memory. The 2.5 marks
    // this buffer for the checks below.
    first.setValueAt(5, 2.5);
    const auto again = optimizer.getPooledBuffer("vad_audio_input", {1, 4096}, MLMultiArrayDataType::float32);
    EXPECT_TRUE(again.sharesStorageWith(first));
    EXPECT_EQ(again.valueAt(5), 2.5); // whatever the last user left
    // Another shape under the same key displaces the pooled buffer, so the next request for {1,
    // 4096} allocates anew instead of finding the first one.
    const auto other = optimizer.getPooledBuffer("vad_audio_input", {1, 512}, MLMultiArrayDataType::float32);
    EXPECT_FALSE(other.sharesStorageWith(first));
    const auto back = optimizer.getPooledBuffer("vad_audio_input", {1, 4096}, MLMultiArrayDataType::float32);
    EXPECT_FALSE(back.sharesStorageWith(first));
    // Zero rather than 2.5, as a newly made buffer is cleared while a reused one is not.
    EXPECT_EQ(back.valueAt(5), 0.0);
    const auto typed = optimizer.getPooledBuffer("vad_audio_input", {1, 4096}, MLMultiArrayDataType::float16);
    EXPECT_FALSE(typed.sharesStorageWith(back));
    // `typed` is still held here, so getting other storage afterwards shows that the pool let go
    // of its own handle.
    optimizer.clearBufferPool();
    EXPECT_FALSE(optimizer.getPooledBuffer("vad_audio_input", {1, 4096}, MLMultiArrayDataType::float16)
                     .sharesStorageWith(typed));
}

TEST(ANEMemoryOptimizer, AllocationFailureIsADiarizerError) {
    ANEMemoryOptimizer optimizer;
    // A negative dimension makes the request fail without asking for huge memory. The caller sees
    // the diarizer's error, not ANEMemoryError.
    try {
        (void)optimizer.getPooledBuffer("k", {-1}, MLMultiArrayDataType::float32);
        FAIL();
    } catch (const DiarizerError& error) {
        EXPECT_EQ(error.kind(), DiarizerError::Kind::memoryAllocationFailed);
        EXPECT_EQ(error.description(), "Failed to allocate ANE-aligned memory.");
    }
}

TEST(ANEMemoryOptimizer, OptimizedCopyFollowsPaddedRows) {
    // Innermost sizes that are not multiples of 16: the copy must skip each row's padding.
    const struct {
        std::vector<int64_t> shape;
        // May exceed the room left: 5000 values for 3 x 589 = 1767 elements are cut to 1767.
        int64_t sourceCount;
        // Logical index of the first element written. It may equal the count, as 6 does for {2,
        // 3}; then nothing is copied.
        int64_t offset;
        // Whether the elements behind the copied ones are zeroed or left as they were.
        bool pad;
    } cases[] = {
        {{16}, 10, 4, true},         {{16}, 10, 4, false},       {{4, 3}, 7, 2, true},
        {{3, 589}, 1000, 500, true}, {{3, 589}, 5000, 0, false}, {{2, 3}, 0, 6, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shape.back());
        const auto array = ANEMemoryUtils::createAlignedArray(c.shape, MLMultiArrayDataType::float32, true);
        const int64_t count = array.count();
        // A value that neither the copy nor the zero fill writes, so untouched elements can be
        // told from both.
        for (int64_t i = 0; i < count; ++i) array.setValueAt(i, -1.0);
        std::vector<float> source(static_cast<std::size_t>(c.sourceCount));
        std::iota(source.begin(), source.end(), 1.0F);
        ANEMemoryOptimizer::optimizedCopy(source, array, c.offset, c.pad);
        const auto values = logicalValues(array);
        // For {4, 3} with 7 values at offset 2 this is min(7, 10) = 7: elements 2 to 8 get 1 to 7,
        // and 9 to 11 get the zero fill. Element 2 ends row 0 and element 3 sits at storage index
        // 16, so the copy has to jump over padding after its first value.
        const int64_t copied = std::min(c.sourceCount, count - c.offset);
        for (int64_t i = 0; i < count; ++i) {
            float expected = -1.0F;
            if (i >= c.offset && i < c.offset + copied)
                expected = static_cast<float>(i - c.offset + 1);
            else if (i >= c.offset + copied && c.pad)
                expected = 0.0F;
            ASSERT_EQ(values[static_cast<std::size_t>(i)], expected) << "element " << i;
        }
    }
}

TEST(ANEMemoryOptimizer, OptimizedCopyRefusesAnOffsetPastTheEndAndIgnoresOtherTypes) {
    const auto array = ANEMemoryUtils::createAlignedArray({4, 3}, MLMultiArrayDataType::float32, true);
    const std::vector<float> source{1.0F};
    // The array has 12 elements, so 13 is the first offset too large (12 would merely leave no
    // room), and -1 lies before the start.
    for (const int64_t offset : {13L, -1L}) {
        SCOPED_TRACE(offset);
        const auto error = platform::testing::thrown<DiarizerError>(
            [&] { ANEMemoryOptimizer::optimizedCopy(source, array, offset, true); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), DiarizerError::Kind::invalidArrayBounds);
        EXPECT_EQ(error->description(), "Array bounds exceeded for zero-copy view.");
    }
    // A float16 destination is skipped without an error, so element 0 keeps the zero from its
    // creation instead of receiving 1.
    const auto half = ANEMemoryUtils::createAlignedArray({4}, MLMultiArrayDataType::float16, true);
    ANEMemoryOptimizer::optimizedCopy(source, half, 0, true);
    EXPECT_EQ(half.valueAt(0), 0.0);
}

TEST(ANEMemoryOptimizer, ZeroCopyViewsStayInsideTheMemoryTheSourceSpans) {
    const auto source = ANEMemoryUtils::createAlignedArray({100}, MLMultiArrayDataType::float32, true);
    for (int64_t i = 0; i < 100; ++i) source.setValueAt(i, static_cast<double>(i));
    // View element 0 is source element 20. The write to view element 1 must therefore appear at
    // source element 21.
    const auto view = ANEMemoryOptimizer::createZeroCopyView(source, {16}, 20);
    EXPECT_EQ(view.valueAt(0), 20.0);
    view.setValueAt(1, -5.0);
    EXPECT_EQ(source.valueAt(21), -5.0);
    // This view would need 20 + 100 = 120 elements where the source spans 100.
    try {
        (void)ANEMemoryOptimizer::createZeroCopyView(source, {100}, 20);
        FAIL();
    } catch (const DiarizerError& error) {
        EXPECT_EQ(error.description(), "Array bounds exceeded for zero-copy view.");
    }
    // 4 x 3 elements need 4 padded rows of 16: 64 elements, more than a source of 3 x 20 = 60
    // logical elements would suggest but less than its padded 96.
    const auto rows = ANEMemoryUtils::createAlignedArray({3, 20}, MLMultiArrayDataType::float32, true);
    // Ends exactly at the limit: 32 + 64 = 96.
    EXPECT_NO_THROW((void)ANEMemoryOptimizer::createZeroCopyView(rows, {4, 3}, 32));
    // At 40: counted in logical elements this view would fit (12 + 40 <= 60), but its padded rows
    // reach past the source's 96 elements.
    for (const int64_t offset : {33L, 40L}) {
        // 33 + 64 = 97 misses by a single element, 40 + 64 = 104 by eight.
        SCOPED_TRACE(offset);
        const auto error = platform::testing::thrown<DiarizerError>([&] {
            (void)ANEMemoryOptimizer::createZeroCopyView(rows, {4, 3}, offset);
        });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), DiarizerError::Kind::invalidArrayBounds);
        EXPECT_EQ(error->description(), "Array bounds exceeded for zero-copy view.");
    }
    // Called directly, the utility reports its own error type. {1, 7} has a padded row of 16, so
    // at 90 it would end at 106, past the 96; a negative offset is refused even for a single
    // element.
    for (const auto& [offset, shape] : {std::pair{int64_t{90}, std::vector<int64_t>{1, 7}},
                                        std::pair{int64_t{-1}, std::vector<int64_t>{1}}}) {
        SCOPED_TRACE(offset);
        const auto error = platform::testing::thrown<ANEMemoryError>(
            [&] { (void)ANEMemoryUtils::createZeroCopyView(rows, offset, shape); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), ANEMemoryError::Kind::invalidShape);
        EXPECT_STREQ(error->what(), "invalidShape");
    }
}

TEST(ANEMemoryUtils, StrideAwareCopyAndHalfConversionFollowTheStrides) {
    const MLMultiArray dense({2, 3}, MLMultiArrayDataType::float32);
    // The values 0.5 to 3.0 in steps of 0.5 are exact in float16 too, so the check after the
    // conversion can ask for equality.
    for (int64_t i = 0; i < 6; ++i) dense.setValueAt(i, 0.5 * static_cast<double>(i + 1));
    const auto padded = ANEMemoryUtils::createAlignedArray({2, 3}, MLMultiArrayDataType::float32, true);
    ANEMemoryUtils::strideAwareCopy(dense, padded);
    EXPECT_EQ(padded.floatValues(), dense.floatValues());
    // Both arrays come from createAlignedArray with one shape, so their strides agree and this
    // copy takes the single-block path.
    const auto same = ANEMemoryUtils::createAlignedArray({2, 3}, MLMultiArrayDataType::float32, true);
    ANEMemoryUtils::strideAwareCopy(padded, same);
    EXPECT_EQ(same.floatValues(), dense.floatValues());

    const auto half = ANEMemoryUtils::convertToFloat16(padded);
    EXPECT_EQ(half.dataType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(half.floatValues(), dense.floatValues());
    // The source must be float32; an array that is already float16 is refused rather than copied.
    const auto error =
        platform::testing::thrown<ANEMemoryError>([&] { (void)ANEMemoryUtils::convertToFloat16(half); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ANEMemoryError::Kind::unsupportedDataType);
    EXPECT_STREQ(error->what(), "unsupportedDataType");
}

TEST(ZeroCopyFeatureProviders, ChainAndBatch) {
    const MLMultiArray array({4}, MLMultiArrayDataType::float32);
    const ZeroCopyFeatureProvider provider({{"out", MLFeatureValue(array)}});
    // A missing output gives no provider at all, not one without a value.
    EXPECT_FALSE(ZeroCopyFeatureProvider::chain(provider, "missing", "in"));
    const auto chained = ZeroCopyFeatureProvider::chain(provider, "out", "in");
    ASSERT_TRUE(chained);
    EXPECT_EQ(chained->featureNames(), std::set<std::string>{"in"});
    EXPECT_TRUE(chained->featureValue("in")->multiArrayValue()->sharesStorageWith(array));

    // The extra features already use the name "x", so the integer there must give way to the
    // chained array while "y" stays.
    const auto diarizer = ZeroCopyDiarizerFeatureProvider::chain(
        provider, "out", "x", {{"x", MLFeatureValue(int64_t{1})}, {"y", MLFeatureValue(2.0)}});
    ASSERT_TRUE(diarizer);
    EXPECT_EQ(diarizer->featureNames(), (std::set<std::string>{"x", "y"}));
    EXPECT_TRUE(diarizer->featureValue("x")->multiArrayValue());
    EXPECT_FALSE(ZeroCopyDiarizerFeatureProvider::chain(provider, "nope", "x", {}));

    // Three waveforms against two masks: pairing stops at the shorter list.
    const std::vector<MLFeatureValue> waves(3, MLFeatureValue(array));
    const std::vector<MLFeatureValue> masks(2, MLFeatureValue(1.0));
    const auto batch = ZeroCopyDiarizerFeatureProvider::batchProvider(waves, masks);
    ASSERT_EQ(batch.size(), 2U);
    EXPECT_EQ(batch[1].featureNames(), (std::set<std::string>{"mask", "waveform"}));
}

} // namespace
} // namespace corvandeli
