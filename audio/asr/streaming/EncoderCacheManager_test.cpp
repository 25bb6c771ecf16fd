/*
 * Covers the start of a stream, where every cache is zero, and the extraction from outputs that
 * are present, absent or of the wrong type.
 */
#include "audio/asr/streaming/EncoderCacheManager.hpp"

#include <gtest/gtest.h>

namespace corvandeli {
namespace {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

TEST(EncoderCacheManager, InitialCachesAreZeroAndMissingOutputsAreAbsent) {
    const auto caches = EncoderCacheManager::createInitialCaches({{17, 1, 70, 512}, {17, 1, 512, 8}, {1}});
    // 17 × 1 × 70 × 512 = 609,280 for the channel cache, and 17 × 1 × 512 × 8 = 69,632 for the
    // time cache.
    EXPECT_EQ(caches.channel.count(), 609280);
    EXPECT_EQ(caches.time.count(), 69632);
    EXPECT_EQ(caches.len.dataType(), MLMultiArrayDataType::int32);
    for (const auto* array : {&caches.channel, &caches.time, &caches.len}) {
        const auto values = array->floatValues();
        EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](float v) { return v == 0.0F; }));
    }

    MLDictionaryFeatureProvider output;
    output.set("channel_out", MLFeatureValue(MLMultiArray({2}, MLMultiArrayDataType::float32)));
    output.set("time_out", MLFeatureValue(int64_t{3})); // not an array
    output.set("len_out", MLFeatureValue(MLMultiArray({1}, MLMultiArrayDataType::int32)));
    const auto extracted =
        EncoderCacheManager::extractCachesFromOutput(output, "channel_out", "time_out", "len_out");
    EXPECT_TRUE(extracted.channel);
    // The output exists but holds a plain integer, which must read as absent rather than fail.
    EXPECT_FALSE(extracted.time);
    EXPECT_TRUE(extracted.len);
    EXPECT_FALSE(EncoderCacheManager::extractCachesFromOutput(output, "a", "b", "c").channel);

    // A fresh length of 0 is a real count and must stay distinct from having no length tensor.
    EXPECT_EQ(EncoderCacheManager::cacheLength(caches.len), 0);
    EXPECT_FALSE(EncoderCacheManager::cacheLength(std::nullopt));
}

} // namespace
} // namespace corvandeli
