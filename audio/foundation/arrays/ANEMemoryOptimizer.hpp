#pragma once

// A component's own keyed pool of aligned model arrays, and the copies and views the diarization
// models use. Each owning component makes its own; the pool is guarded by one mutex, the arrays
// themselves are not: one key must not serve two concurrent predictions.

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "audio/foundation/arrays/ANEMemoryUtils.hpp"
#include "platform/ml/MLMultiArray.hpp"

namespace corvandeli {

class ANEMemoryOptimizer {
public:
    static constexpr int64_t aneAlignment = ANEMemoryUtils::aneAlignment;
    static constexpr int64_t aneTileSize = ANEMemoryUtils::aneTileSize;

    // A zero-filled aligned array. Any failure is DiarizerError (memoryAllocationFailed).
    [[nodiscard]] platform::ml::MLMultiArray
    createAlignedArray(const std::vector<int64_t>& shape, platform::ml::MLMultiArrayDataType dataType) const;

    // The pooled array of `key` when its shape and type match (its contents are what the last user
    // left); otherwise a new zero-filled one stored under the key. A failed allocation leaves the
    // pool as it was and throws DiarizerError (memoryAllocationFailed).
    [[nodiscard]] platform::ml::MLMultiArray getPooledBuffer(const std::string& key,
                                                             const std::vector<int64_t>& shape,
                                                             platform::ml::MLMultiArrayDataType dataType);
    // A fresh array under the key, replacing any earlier one.
    void initializePooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                platform::ml::MLMultiArrayDataType dataType);
    void clearBufferPool();

    // Copies the samples to the destination's logical (row-major) elements offset, offset + 1, ...
    // as far as both reach, following the destination's strides; with `pad`, the logical elements
    // after them are set to zero. Does nothing to a destination that is not float32. An offset
    // below 0 or past the destination's element count throws DiarizerError (invalidArrayBounds).
    static void optimizedCopy(std::span<const float> from, const platform::ml::MLMultiArray& to,
                              int64_t offset, bool pad);

    // A view of `shape` (optimal strides) over the source's memory starting `offset` elements in.
    // The view's padded span must lie inside the memory the source spans; otherwise DiarizerError
    // (invalidArrayBounds). The source must outlive the view.
    [[nodiscard]] static platform::ml::MLMultiArray createZeroCopyView(const platform::ml::MLMultiArray& from,
                                                                       const std::vector<int64_t>& shape,
                                                                       int64_t offset);

private:
    std::mutex bufferLock_; // guards bufferPool_
    std::map<std::string, platform::ml::MLMultiArray, std::less<>> bufferPool_;
};

} // namespace corvandeli
