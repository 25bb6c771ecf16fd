#pragma once

// The cache tensors of a cache-aware streaming encoder: zero-filled at the start of a stream,
// refreshed from the encoder's outputs after each chunk.

#include "platform/ml/MLFeatureValue.hpp"
#include "platform/ml/MLMultiArray.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace corvandeli {

struct EncoderCacheManager {
    struct CacheConfig {
        std::vector<int64_t> channelShape;
        std::vector<int64_t> timeShape;
        std::vector<int64_t> lenShape;
    };
    struct Caches {
        platform::ml::MLMultiArray channel; // float32
        platform::ml::MLMultiArray time;    // float32
        platform::ml::MLMultiArray len;     // int32
    };
    struct ExtractedCaches {
        std::optional<platform::ml::MLMultiArray> channel;
        std::optional<platform::ml::MLMultiArray> time;
        std::optional<platform::ml::MLMultiArray> len;
    };

    // Every element set to 0. Throws the runtime's MLModelError for an invalid shape.
    [[nodiscard]] static platform::ml::MLMultiArray
    createZeroArray(const std::vector<int64_t>& shape, platform::ml::MLMultiArrayDataType dataType);
    [[nodiscard]] static Caches createInitialCaches(const CacheConfig& config);
    // Each output that exists and holds an array; nothing for the others. Never fails.
    [[nodiscard]] static ExtractedCaches
    extractCachesFromOutput(const platform::ml::MLFeatureProvider& output, std::string_view channelKey,
                            std::string_view timeKey, std::string_view lenKey);
    // The array output `name`, or nothing when absent or not an array.
    [[nodiscard]] static std::optional<platform::ml::MLMultiArray>
    arrayOutput(const platform::ml::MLFeatureProvider& output, std::string_view name);
    // The count a cache-length tensor holds (its first element), or nothing without one.
    [[nodiscard]] static std::optional<int64_t>
    cacheLength(const std::optional<platform::ml::MLMultiArray>& len);
};

} // namespace corvandeli
