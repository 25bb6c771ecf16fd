/*
 * Keeps lists of idle model input arrays, one per element type and shape, and creates an array
 * when the matching list is empty. An array leaves its list in rent and returns through recycle,
 * and preallocate fills a list ahead of use. The mutex guards the lists alone: creating and
 * zeroing arrays happens outside it, while no other caller can obtain them.
 */
#include "audio/tts/kokoro/KokoroMultiArrayPool.hpp"

#include <cstring>

namespace corvandeli::KokoroSynthesizer {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// Keys compare by type number, then by shape in order, so {1, 124} and {124, 1} have separate
// lists.
MultiArrayKey::MultiArrayKey(MLMultiArrayDataType dataType, std::vector<int64_t> shape_)
    : dataTypeRawValue(static_cast<int64_t>(dataType)), shape(std::move(shape_)) {}

MLMultiArray MultiArrayPool::rent(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType,
                                  bool zeroFill) {
    std::optional<MLMultiArray> array;
    {
        const std::lock_guard lock(mutex_);
        if (const auto it = storage_.find(MultiArrayKey(dataType, shape));
            it != storage_.end() && !it->second.empty()) {
            array = std::move(it->second.back());
            it->second.pop_back();
        }
    }
    if (!array) return MLMultiArray(shape, dataType); // new arrays start zero-filled
    // Without zeroFill a reused array still holds its previous values, and the caller must
    // overwrite every element.
    if (zeroFill) zeroMultiArray(*array);
    return *array;
}

void MultiArrayPool::recycle(const MLMultiArray& array, bool zeroFill) {
    // Cleared before it enters the list, since another thread may rent it as soon as it is there.
    if (zeroFill) zeroMultiArray(array);
    const std::lock_guard lock(mutex_);
    storage_[MultiArrayKey(array.dataType(), array.shape())].push_back(array);
}

void MultiArrayPool::preallocate(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType,
                                 int64_t count, bool /*zeroFill: new arrays are zero-filled already*/) {
    if (count <= 0) return;
    const MultiArrayKey key(dataType, shape);
    int64_t have = 0;
    {
        const std::lock_guard lock(mutex_);
        if (const auto it = storage_.find(key); it != storage_.end()) have = std::ssize(it->second);
    }
    if (have >= count) return;
    // Made outside the lock (large noise arrays take a while); a failure leaves the pool as it was.
    std::vector<MLMultiArray> made;
    made.reserve(static_cast<std::size_t>(count - have));
    for (int64_t i = have; i < count; ++i) made.emplace_back(shape, dataType);
    const std::lock_guard lock(mutex_);
    auto& list = storage_[key];
    // Counted again because the list may have changed meanwhile. With count 4 and one waiting,
    // three are made; if two were recycled in between, one is added and the other two are dropped.
    const int64_t missing = count - std::ssize(list);
    // The second bound keeps the index inside made when arrays were rented in the meantime and
    // missing has grown past it.
    for (int64_t i = 0; i < missing && i < std::ssize(made); ++i)
        list.push_back(std::move(made[static_cast<std::size_t>(i)]));
}

int64_t MultiArrayPool::pooledCount(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType) const {
    const std::lock_guard lock(mutex_);
    // Uses find so that asking about an unknown key does not create an empty list.
    const auto it = storage_.find(MultiArrayKey(dataType, shape));
    return it == storage_.end() ? 0 : std::ssize(it->second);
}

void zeroMultiArray(const MLMultiArray& array) {
    const int64_t n = array.count();
    if (n <= 0) return;
    // A contiguous int32 array of shape {1, 124} is cleared as one block of 124 * 4 = 496 bytes.
    // With gaps between elements that block would miss some, so each is then written at its own
    // offset.
    if (array.isContiguous()) {
        std::memset(array.dataPointer(), 0,
                    static_cast<std::size_t>(n * platform::ml::elementSize(array.dataType())));
        return;
    }
    for (int64_t i = 0; i < n; ++i) array.writeStorage(array.storageOffsetOfLinear(i), 0.0);
}

MultiArrayPool& multiArrayPool() {
    static MultiArrayPool pool;
    return pool;
}

} // namespace corvandeli::KokoroSynthesizer
