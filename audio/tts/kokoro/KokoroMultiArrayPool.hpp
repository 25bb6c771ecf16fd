#pragma once

// Model input arrays kept between chunks so that a long text does not allocate fresh inputs for
// every chunk: arrays are grouped by element type and shape, handed out last-in first-out, and
// never evicted. One pool serves the process (`multiArrayPool()`); its operations run one at a
// time and never hand the same pooled array to two callers.
//
//   auto ids = pool.rent({1, 124}, MLMultiArrayDataType::int32, false);
//   ...
//   pool.recycle(ids, false);

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "platform/ml/MLMultiArray.hpp"

namespace corvandeli::KokoroSynthesizer {

struct MultiArrayKey {
    int64_t dataTypeRawValue = 0;
    std::vector<int64_t> shape;

    MultiArrayKey(platform::ml::MLMultiArrayDataType dataType, std::vector<int64_t> shape);
    auto operator<=>(const MultiArrayKey&) const = default;
};

class MultiArrayPool {
public:
    // A pooled array of the key, else a new one (not entered into the pool). Throws
    // platform::ml::MLModelError when a new array cannot be made.
    [[nodiscard]] platform::ml::MLMultiArray rent(const std::vector<int64_t>& shape,
                                                  platform::ml::MLMultiArrayDataType dataType, bool zeroFill);
    // Gives an array back under its own type and shape. Each rented array at most once.
    void recycle(const platform::ml::MLMultiArray& array, bool zeroFill);
    // At least `count` arrays wait under the key afterwards; a failed creation leaves the pool as
    // it was and is thrown.
    void preallocate(const std::vector<int64_t>& shape, platform::ml::MLMultiArrayDataType dataType,
                     int64_t count, bool zeroFill);
    // How many arrays wait under the key.
    [[nodiscard]] int64_t pooledCount(const std::vector<int64_t>& shape,
                                      platform::ml::MLMultiArrayDataType dataType) const;

private:
    mutable std::mutex mutex_;
    std::map<MultiArrayKey, std::vector<platform::ml::MLMultiArray>> storage_;
};

// Sets every element to zero (through the strides for an array that is not contiguous).
void zeroMultiArray(const platform::ml::MLMultiArray& array);

// The process's one pool, empty at first use.
[[nodiscard]] MultiArrayPool& multiArrayPool();

} // namespace corvandeli::KokoroSynthesizer
