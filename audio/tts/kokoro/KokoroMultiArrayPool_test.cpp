/*
 * Checks the array pool in two tests, one on which storage comes back and one on its contents. The
 * first tells arrays apart by shared storage and depends on the order of its calls, since the
 * arrays rented inside its checks are not handed back. The second sends arrays through recycling
 * and renting with the zero flag on either side, then covers preallocation and the clearing of
 * strided arrays.
 */
#include "audio/tts/kokoro/KokoroMultiArrayPool.hpp"

#include <gtest/gtest.h>

namespace corvandeli {
namespace {

using namespace KokoroSynthesizer;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

TEST(KokoroMultiArrayPoolTest, ArraysComeBackLastInFirstOutByTypeAndShape) {
    MultiArrayPool pool;
    const auto first = pool.rent({1, 9}, MLMultiArrayDataType::float32, false);
    const auto second = pool.rent({1, 9}, MLMultiArrayDataType::float32, false);
    EXPECT_FALSE(first.sharesStorageWith(second));
    pool.recycle(first, false);
    pool.recycle(second, false);
    // This takes second and does not return it, so first is the one array left for {1, 9} float32
    // and the checks below can look for it.
    EXPECT_TRUE(pool.rent({1, 9}, MLMultiArrayDataType::float32, false).sharesStorageWith(second));
    // Same element count in another shape, or another type, never mixes.
    EXPECT_FALSE(pool.rent({9, 1}, MLMultiArrayDataType::float32, false).sharesStorageWith(first));
    EXPECT_FALSE(pool.rent({1, 9}, MLMultiArrayDataType::float16, false).sharesStorageWith(first));
    EXPECT_TRUE(pool.rent({1, 9}, MLMultiArrayDataType::float32, false).sharesStorageWith(first));
    // An emptied key makes new arrays.
    EXPECT_EQ(pool.pooledCount({1, 9}, MLMultiArrayDataType::float32), 0);
    EXPECT_EQ(pool.rent({1, 9}, MLMultiArrayDataType::float32, false).count(), 9);
}

TEST(KokoroMultiArrayPoolTest, ZeroFillingOnRecycleOrRentAndPreallocation) {
    MultiArrayPool pool;
    for (const auto type :
         {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16, MLMultiArrayDataType::int32,
          MLMultiArrayDataType::int8, MLMultiArrayDataType::float64}) {
        auto a = pool.rent({2, 3}, type, false);
        for (int64_t i = 0; i < 6; ++i) a.setValueAt(i, 7);
        // The flag is on here and off at the next rent, so the zeros read from b must come from
        // recycling. The second round turns this around.
        pool.recycle(a, true);
        const auto b = pool.rent({2, 3}, type, false);
        for (int64_t i = 0; i < 6; ++i) EXPECT_EQ(b.valueAt(i), 0.0);
        for (int64_t i = 0; i < 6; ++i) b.setValueAt(i, 5);
        pool.recycle(b, false);
        const auto c = pool.rent({2, 3}, type, true);
        for (int64_t i = 0; i < 6; ++i) EXPECT_EQ(c.valueAt(i), 0.0);
    }
    pool.preallocate({1, 4}, MLMultiArrayDataType::int32, 3, false);
    EXPECT_EQ(pool.pooledCount({1, 4}, MLMultiArrayDataType::int32), 3);
    // The count is a level to reach and not an amount to add: 3 and then 2 leaves 3, not 5, and 0
    // or -1 removes nothing.
    pool.preallocate({1, 4}, MLMultiArrayDataType::int32, 2, false);
    pool.preallocate({1, 4}, MLMultiArrayDataType::int32, 0, false);
    pool.preallocate({1, 4}, MLMultiArrayDataType::int32, -1, false);
    EXPECT_EQ(pool.pooledCount({1, 4}, MLMultiArrayDataType::int32), 3);
    zeroMultiArray(MLMultiArray({0, 3}, MLMultiArrayDataType::float32));
    // Strided arrays are cleared element by element, padding untouched.
    const MLMultiArray padded({2, 2}, MLMultiArrayDataType::float32, {4, 1});
    // With strides {4, 1} the elements sit at offsets 0, 1, 4 and 5, so offset 2 is padding and
    // must keep its 1.
    for (int64_t i = 0; i < 8; ++i) padded.data<float>()[i] = 1;
    zeroMultiArray(padded);
    EXPECT_EQ(padded.data<float>()[0], 0.0F);
    EXPECT_EQ(padded.data<float>()[5], 0.0F);
    EXPECT_EQ(padded.data<float>()[2], 1.0F);
}

} // namespace
} // namespace corvandeli
