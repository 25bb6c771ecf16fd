#pragma once

// The kernels' worker threads: one process-wide pool shared by every model, and a parallel loop
// over it. OpenBLAS is kept single-threaded and called from these workers on separate tiles, so
// the machine is never oversubscribed and each matrix product's tiles, hence its results, do
// not depend on the thread count.

#include <cstdint>
#include <functional>

namespace platform::ml {

// Threads the kernels use, the caller included. 0 (the default) means one per hardware thread.
// Takes effect for the next operation; safe to call at any time from any thread.
void setKernelThreadCount(int count);
[[nodiscard]] int kernelThreadCount() noexcept;

// Runs body(begin, end) over disjoint ranges covering [0, count), each at least `grain` long
// (the last may be shorter), and returns when all are done; the caller works too. The first
// exception a body throws is rethrown here after the other ranges finish. A call made while
// the pool is busy (another model, or a nested loop) runs on the calling thread alone.
void parallelFor(std::int64_t count, std::int64_t grain,
                 const std::function<void(std::int64_t begin, std::int64_t end)>& body);

} // namespace platform::ml
