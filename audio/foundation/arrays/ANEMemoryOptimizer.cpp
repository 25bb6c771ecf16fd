/*
 * Allocates aligned arrays, keeps some of them in a pool by key, and fills or views them for the
 * diarization models. The memory work is done by `ANEMemoryUtils`; this layer adds the locked pool
 * and turns that code's exceptions into `DiarizerError`. The copy and view functions are static
 * and touch neither the pool nor its lock.
 */
#include "audio/foundation/arrays/ANEMemoryOptimizer.hpp"

#include <algorithm>
#include <cstring>

#include "audio/foundation/common/DiarizerError.hpp"

namespace corvandeli {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

MLMultiArray ANEMemoryOptimizer::createAlignedArray(const std::vector<int64_t>& shape,
                                                    MLMultiArrayDataType dataType) const {
    try {
        return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
    } catch (const std::exception&) {
        throw DiarizerError(DiarizerError::Kind::memoryAllocationFailed);
    }
}

MLMultiArray ANEMemoryOptimizer::getPooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                                 MLMultiArrayDataType dataType) {
    // The lock is held through the allocation, so two callers asking for the same new key cannot
    // both create it. `createAlignedArray` takes no lock itself, which this relies on since the
    // mutex is not recursive.
    std::scoped_lock lock(bufferLock_);
    if (const auto it = bufferPool_.find(key);
        it != bufferPool_.end() && it->second.shape() == shape && it->second.dataType() == dataType) {
        return it->second;
    }
    auto array = createAlignedArray(shape, dataType);
    // Reached only after a successful allocation; it replaces an entry whose shape or type did not
    // match.
    bufferPool_.insert_or_assign(key, array);
    return array;
}

void ANEMemoryOptimizer::initializePooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                                MLMultiArrayDataType dataType) {
    // Allocating before locking keeps other pool users from waiting while the memory is cleared.
    auto array = createAlignedArray(shape, dataType);
    std::scoped_lock lock(bufferLock_);
    bufferPool_.insert_or_assign(key, std::move(array));
}

void ANEMemoryOptimizer::clearBufferPool() {
    std::scoped_lock lock(bufferLock_);
    bufferPool_.clear();
}

void ANEMemoryOptimizer::optimizedCopy(std::span<const float> from, const MLMultiArray& to, int64_t offset,
                                       bool pad) {
    if (to.dataType() != MLMultiArrayDataType::float32) return;
    const int64_t count = to.count();
    if (offset < 0 || offset > count) throw DiarizerError(DiarizerError::Kind::invalidArrayBounds);
    // With 10 elements, offset 8 and 5 samples, n is 2 and the other 3 samples are dropped. An
    // offset equal to the count is valid and copies nothing.
    const int64_t n = std::min(std::ssize(from), count - offset);
    float* destination = to.data<float>();
    ANEMemoryUtils::forEachRowRun(to, offset, offset + n,
                                  [&](int64_t storage, int64_t logical, int64_t length) {
                                      std::memcpy(destination + storage, from.data() + (logical - offset),
                                                  static_cast<std::size_t>(length) * sizeof(float));
                                  });
    if (!pad) return;
    // Elements before `offset` are left alone, and the range is empty when the samples reached the
    // end.
    ANEMemoryUtils::forEachRowRun(to, offset + n, count, [&](int64_t storage, int64_t, int64_t length) {
        std::fill_n(destination + storage, length, 0.0F);
    });
}

MLMultiArray ANEMemoryOptimizer::createZeroCopyView(const MLMultiArray& from,
                                                    const std::vector<int64_t>& shape, int64_t offset) {
    try {
        return ANEMemoryUtils::createZeroCopyView(from, offset, shape);
    } catch (const ANEMemoryError&) {
        throw DiarizerError(DiarizerError::Kind::invalidArrayBounds);
    }
}

} // namespace corvandeli
