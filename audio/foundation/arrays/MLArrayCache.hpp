#pragma once

// Reuse of model input arrays between predictions: returned arrays are cleared and kept by shape
// and element type, and handed out again. One process-wide instance; operations run one at a time.
// An array must not be used by its former owner after returnArray.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/ml/MLFeatureValue.hpp"
#include "platform/ml/MLMultiArray.hpp"

namespace corvandeli {

class MLArrayCache {
public:
    struct CacheKey {
        std::vector<int64_t> shape;
        platform::ml::MLMultiArrayDataType dataType = platform::ml::MLMultiArrayDataType::float32;
        bool operator==(const CacheKey&) const = default;
    };
    struct CacheKeyHash {
        std::size_t operator()(const CacheKey& key) const noexcept;
    };

    static constexpr int64_t maxCacheSize = 100;

    // The process-wide cache.
    [[nodiscard]] static MLArrayCache& shared();

    // A zero-filled aligned array of that shape and type: the most recently returned one, or a new
    // one. Throws ANEMemoryError.
    [[nodiscard]] platform::ml::MLMultiArray getArray(const std::vector<int64_t>& shape,
                                                      platform::ml::MLMultiArrayDataType dataType);
    // Keeps the array, cleared, while its key holds fewer than 100 / (number of keys) arrays.
    void returnArray(const platform::ml::MLMultiArray& array);
    // For each pair, min(100 / n, 5) new arrays replace the key's free arrays (none when n > 100).
    // Throws ANEMemoryError; keys done before the failure keep their new arrays.
    void
    prewarm(const std::vector<std::pair<std::vector<int64_t>, platform::ml::MLMultiArrayDataType>>& shapes);

    // Drops every held array, of every key (a recognizer that lets go of its models frees their
    // input arrays too).
    void clear();

    // Free arrays of a key (for tests and diagnostics).
    [[nodiscard]] int64_t freeCount(const CacheKey& key) const;

private:
    mutable std::mutex mutex_; // guards cache_
    std::unordered_map<CacheKey, std::vector<platform::ml::MLMultiArray>, CacheKeyHash> cache_;
};

// Sets every element of a float32 or int32 array (along its strides) to `value`; other element
// types are left unchanged.
void fillMultiArray(const platform::ml::MLMultiArray& array, double value);

} // namespace corvandeli
