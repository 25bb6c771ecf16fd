/*
 * Makes the tensors an encoder stream starts from and picks their successors out of the encoder's
 * outputs by name. It holds no state: the caller keeps the arrays from chunk to chunk and has to
 * deal with any that come back absent.
 */
#include "audio/asr/streaming/EncoderCacheManager.hpp"

namespace corvandeli {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

MLMultiArray EncoderCacheManager::createZeroArray(const std::vector<int64_t>& shape,
                                                  MLMultiArrayDataType dataType) {
    // The runtime's owned arrays start zero-filled, in every element type.
    return MLMultiArray(shape, dataType);
}

EncoderCacheManager::Caches EncoderCacheManager::createInitialCaches(const CacheConfig& config) {
    auto channel = createZeroArray(config.channelShape, MLMultiArrayDataType::float32);
    auto time = createZeroArray(config.timeShape, MLMultiArrayDataType::float32);
    // The length is a count, hence int32 where the other two are float32; cacheLength reads it
    // back.
    auto len = createZeroArray(config.lenShape, MLMultiArrayDataType::int32);
    return {std::move(channel), std::move(time), std::move(len)};
}

std::optional<MLMultiArray> EncoderCacheManager::arrayOutput(const platform::ml::MLFeatureProvider& output,
                                                             std::string_view name) {
    const auto value = output.featureValue(name);
    return value ? value->multiArrayValue() : std::nullopt;
}

EncoderCacheManager::ExtractedCaches
EncoderCacheManager::extractCachesFromOutput(const platform::ml::MLFeatureProvider& output,
                                             std::string_view channelKey, std::string_view timeKey,
                                             std::string_view lenKey) {
    // The three lookups are independent, so one missing output does not hide the other two.
    return {arrayOutput(output, channelKey), arrayOutput(output, timeKey), arrayOutput(output, lenKey)};
}

std::optional<int64_t> EncoderCacheManager::cacheLength(const std::optional<MLMultiArray>& len) {
    // An array without elements counts as no length, because element 0 could not be read.
    if (!len || len->count() < 1) return std::nullopt;
    return static_cast<int64_t>(len->valueAt(0));
}

} // namespace corvandeli
