/*
 * Keeps free arrays in one list per shape and element type and hands them out again from the back
 * of the list. The cost of clearing is paid when an array comes back, so a hit in getArray needs
 * no more than a short time under the lock. The map is the one shared state; new arrays are
 * allocated without holding its mutex. A key stays in the map after its list runs empty, and still
 * counts when the budget of 100 is divided among the keys.
 */
#include "audio/foundation/arrays/MLArrayCache.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

#include "audio/foundation/arrays/ANEMemoryUtils.hpp"

namespace corvandeli {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// Mixes in the same parts that operator== compares, so equal keys hash alike. Each step depends on
// the hash so far, which makes the order of dimensions matter: {2, 3} and {3, 2} are mixed
// differently.
std::size_t MLArrayCache::CacheKeyHash::operator()(const CacheKey& key) const noexcept {
    std::size_t hash = std::hash<std::size_t>{}(key.shape.size());
    const auto combine = [&](std::size_t value) {
        hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
    };
    for (const int64_t d : key.shape) combine(std::hash<int64_t>{}(d));
    combine(std::hash<int32_t>{}(static_cast<int32_t>(key.dataType)));
    return hash;
}

MLArrayCache& MLArrayCache::shared() {
    static MLArrayCache cache;
    return cache;
}

MLMultiArray MLArrayCache::getArray(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType) {
    {
        std::scoped_lock lock(mutex_);
        // The key may be present with an empty list once its arrays have been handed out, so both
        // conditions are needed before back().
        if (const auto it = cache_.find(CacheKey{shape, dataType});
            it != cache_.end() && !it->second.empty()) {
            MLMultiArray array = std::move(it->second.back());
            it->second.pop_back();
            return array;
        }
    }
    return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
}

void MLArrayCache::returnArray(const MLMultiArray& array) {
    std::scoped_lock lock(mutex_);
    const CacheKey key{array.shape(), array.dataType()};
    // Counted before the key is inserted: the first array of a second key is still judged by a
    // limit of 100, the next one by 50. Lists already longer than a new limit are not trimmed.
    const auto keys = std::max<int64_t>(1, std::ssize(cache_));
    const int64_t limit = maxCacheSize / keys;
    auto& list = cache_[key];
    if (std::ssize(list) >= limit) {
        // The list is empty at this point only when the limit is 0, with more than 100 keys.
        // Leaving the entry behind would raise the key count for nothing.
        if (list.empty()) cache_.erase(key);
        return;
    }
    // Cleared on the way in, so handing out is a lookup; the whole span, padding included.
    std::memset(array.dataPointer(), 0,
                static_cast<std::size_t>(ANEMemoryUtils::spanElements(array) *
                                         ANEMemoryUtils::getElementSize(array.dataType())));
    list.push_back(array);
}

void MLArrayCache::prewarm(const std::vector<std::pair<std::vector<int64_t>, MLMultiArrayDataType>>& shapes) {
    const auto n = std::ssize(shapes);
    if (n == 0) return;
    // 3 pairs give min(33, 5) = 5 arrays each, 30 pairs give 3.
    const int64_t per = std::min<int64_t>(maxCacheSize / n, 5);
    for (const auto& [shape, dataType] : shapes) {
        std::vector<MLMultiArray> list;
        if (n <= maxCacheSize) {
            for (int64_t i = 0; i < per; ++i)
                list.push_back(ANEMemoryUtils::createAlignedArray(shape, dataType, true));
        }
        // Locked per pair and after the allocations, so other threads can use the cache in
        // between.
        std::scoped_lock lock(mutex_);
        cache_[CacheKey{shape, dataType}] = std::move(list);
    }
}

void MLArrayCache::clear() {
    decltype(cache_) released;
    {
        std::scoped_lock lock(mutex_);
        released.swap(cache_);
    }
    // The arrays are freed here, outside the lock.
}

int64_t MLArrayCache::freeCount(const CacheKey& key) const {
    std::scoped_lock lock(mutex_);
    const auto it = cache_.find(key);
    return it == cache_.end() ? 0 : std::ssize(it->second);
}

void fillMultiArray(const MLMultiArray& array, double value) {
    if (array.dataType() == MLMultiArrayDataType::float32) {
        float* data = array.data<float>();
        const auto v = static_cast<float>(value);
        ANEMemoryUtils::forEachRowRun(array, 0, array.count(), [&](int64_t storage, int64_t, int64_t length) {
            std::fill_n(data + storage, length, v);
        });
    } else if (array.dataType() == MLMultiArrayDataType::int32) {
        int32_t* data = array.data<int32_t>();
        // Truncates toward zero, so 7.9 fills with 7; the value must lie within the int32 range.
        const auto v = static_cast<int32_t>(value);
        ANEMemoryUtils::forEachRowRun(array, 0, array.count(), [&](int64_t storage, int64_t, int64_t length) {
            std::fill_n(data + storage, length, v);
        });
    }
}

} // namespace corvandeli
