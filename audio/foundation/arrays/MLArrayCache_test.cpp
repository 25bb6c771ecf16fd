/*
 * Checks the reuse order, the budget and the prewarming of the array cache, and the filling of
 * padded arrays. Each cache test builds its own cache instead of using the shared one, so counts
 * start at zero and do not depend on the order of tests. Identity is checked by storage, contents
 * by logical values.
 */
#include "audio/foundation/arrays/MLArrayCache.hpp"

#include <gtest/gtest.h>

#include "audio/foundation/arrays/ANEMemoryUtils.hpp"

namespace corvandeli {
namespace {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using Key = MLArrayCache::CacheKey;

TEST(MLArrayCache, ReturnedArraysComeBackClearedLastInFirstOut) {
    MLArrayCache cache;
    const auto fresh = cache.getArray({1, 3}, MLMultiArrayDataType::float32);
    EXPECT_EQ(cache.freeCount(Key{{1, 3}, MLMultiArrayDataType::float32}), 0);
    // `fresh` has not been returned yet, so this must be a second allocation.
    const auto other = cache.getArray({1, 3}, MLMultiArrayDataType::float32);
    for (int64_t i = 0; i < 3; ++i) fresh.setValueAt(i, 1.0);
    cache.returnArray(fresh);
    cache.returnArray(other);
    const auto first = cache.getArray({1, 3}, MLMultiArrayDataType::float32);
    const auto second = cache.getArray({1, 3}, MLMultiArrayDataType::float32);
    // `other` went back last and so comes out first. `fresh` follows, and its ones must have been
    // cleared on return.
    EXPECT_TRUE(first.sharesStorageWith(other));
    EXPECT_TRUE(second.sharesStorageWith(fresh));
    EXPECT_EQ(second.floatValues(), (std::vector<float>{0.0F, 0.0F, 0.0F}));
}

TEST(MLArrayCache, TheBudgetIsSharedByTheKeys) {
    MLArrayCache cache;
    const Key one{{1}, MLMultiArrayDataType::float32};
    // Each round takes back the array it has just returned, so this key ends with one free array;
    // it is here to be the second key.
    for (int i = 0; i < 101; ++i) cache.returnArray(cache.getArray({2}, MLMultiArrayDataType::float32));
    std::vector<MLMultiArray> held;
    // Held all at once, so that these are 101 distinct arrays.
    for (int i = 0; i < 101; ++i)
        held.push_back(ANEMemoryUtils::createAlignedArray({1}, MLMultiArrayDataType::float32, true));
    for (const auto& array : held) cache.returnArray(array);
    // Two keys once {1} exists: each keeps at most 50.
    EXPECT_EQ(cache.freeCount(one), 50);

    // With one key the whole budget applies: 100 arrays are kept and the last is dropped.
    MLArrayCache single;
    for (const auto& array : held) single.returnArray(array);
    EXPECT_EQ(single.freeCount(one), 100);
}

TEST(MLArrayCache, PrewarmFillsAndReplaces) {
    const struct {
        int64_t pairs;
        // min(100 / pairs, 5): 33 is capped at 5, 100 / 30 gives 3, and more than 100 pairs give
        // none.
        int64_t perKey;
    } cases[] = {{3, 5}, {30, 3}, {101, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pairs);
        MLArrayCache cache;
        std::vector<std::pair<std::vector<int64_t>, MLMultiArrayDataType>> shapes;
        for (int64_t i = 0; i < c.pairs; ++i)
            shapes.emplace_back(std::vector<int64_t>{1, i + 1}, MLMultiArrayDataType::int32);
        cache.prewarm(shapes);
        EXPECT_EQ(cache.freeCount(Key{{1, 1}, MLMultiArrayDataType::int32}), c.perKey);
    }
    MLArrayCache cache;
    cache.prewarm({{{4}, MLMultiArrayDataType::float32}});
    // The second call replaces the five arrays of the first, so the count stays 5 instead of
    // reaching 10.
    cache.prewarm({{{4}, MLMultiArrayDataType::float32}});
    EXPECT_EQ(cache.freeCount(Key{{4}, MLMultiArrayDataType::float32}), 5);

    // Adds a second key, so that clear is seen to drop more than one.
    cache.returnArray(MLMultiArray({1, 3}, MLMultiArrayDataType::int32));
    cache.clear();
    EXPECT_EQ(cache.freeCount(Key{{4}, MLMultiArrayDataType::float32}), 0);
    EXPECT_EQ(cache.freeCount(Key{{1, 3}, MLMultiArrayDataType::int32}), 0);
}

TEST(FillMultiArray, FollowsStridesAndSkipsOtherTypes) {
    const auto padded = ANEMemoryUtils::createAlignedArray({2, 3}, MLMultiArrayDataType::float32, true);
    fillMultiArray(padded, 1.5);
    EXPECT_EQ(padded.floatValues(), std::vector<float>(6, 1.5F));
    // Rows hold 3 elements and are 16 apart, so storage index 3 is the first padding element of
    // row 0.
    EXPECT_EQ(padded.data<float>()[3], 0.0F); // padding untouched
    const MLMultiArray ints({3}, MLMultiArrayDataType::int32);
    fillMultiArray(ints, 7.0);
    EXPECT_EQ(ints.valueAt(2), 7.0);
    const MLMultiArray half({3}, MLMultiArrayDataType::float16);
    fillMultiArray(half, 2.0);
    EXPECT_EQ(half.valueAt(0), 0.0);
}

} // namespace
} // namespace corvandeli
