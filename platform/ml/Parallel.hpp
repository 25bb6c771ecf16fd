#pragma once

// The kernels' worker threads: one process-wide pool shared by every model, and a parallel loop
// over it. A matrix product's tiles run on these workers, each on one thread (OpenBLAS, where it
// serves, is kept single-threaded), so the machine is never oversubscribed and a product's
// results do not depend on the thread count.

#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

namespace platform::ml {

// Threads the kernels use, the caller included. 0 (the default) means one per hardware thread.
// Takes effect for the next operation; safe to call at any time from any thread.
void setKernelThreadCount(int count);
[[nodiscard]] int kernelThreadCount() noexcept;

// Kernel threads worth engaging on a loop that streams `bytes` from memory once (a decoder step's
// products and attention): all of them for large streams, fewer for small ones, where handing
// out the work and waiting for the last thread would cost more than the extra threads save.
[[nodiscard]] int streamThreads(std::int64_t bytes) noexcept;
// The bytes per thread streamThreads asks for; 0 restores the default (128 KiB). Tests that
// compare thread counts set 1, so that their small loops run on every thread.
void setStreamBytesPerThread(std::int64_t bytes);

// A loop body called as body(begin, end), referred to without a copy: a decoder step runs
// hundreds of loops, and wrapping each body in a std::function would allocate every time.
class RangeBody {
public:
    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, RangeBody>) RangeBody(F&& f)
    noexcept // NOLINT(google-explicit-constructor): a lambda stands for it
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* o, std::int64_t b, std::int64_t e) {
              (*static_cast<std::remove_reference_t<F>*>(o))(b, e);
          }) {}

    void operator()(std::int64_t begin, std::int64_t end) const { call_(object_, begin, end); }

private:
    void* object_;
    void (*call_)(void*, std::int64_t, std::int64_t);
};

// Runs body(begin, end) over disjoint ranges covering [0, count), each at least `grain` long
// (the last may be shorter), and returns when all are done; the caller works too. The first
// exception a body throws is rethrown here after the other ranges finish. A call made while
// the pool is busy (another model, or a nested loop) runs on the calling thread alone.
void parallelFor(std::int64_t count, std::int64_t grain, RangeBody body);

// A stretch of memory the next loop will read once.
struct StreamSpan {
    const void* data = nullptr;
    std::size_t bytes = 0;
};
constexpr std::size_t kMaxStreamSpans = 4;

// parallelFor over ranges of exactly `size` (the last may be shorter), however many that makes:
// for loops whose pieces run long enough to be handed out one by one, where the pieces'
// balance between threads matters more than the cost of each hand-out. A loop that runs on the
// calling thread alone (one kernel thread, a nested or concurrent loop) is one range.
// `next`, the memory the loop after this one will stream, is a hint to the kernel threads (as
// prefetchForNextLoop gives once a loop has ended): a thread that runs out of chunks starts
// bringing its part of it into its cache while the others finish. `threadLimit` (0: none) caps
// the threads the loop engages, the caller included: a loop too small to keep many threads busy
// then waits for fewer of them.
void parallelForChunks(std::int64_t count, std::int64_t size, RangeBody body,
                       std::span<const StreamSpan> next = {}, int threadLimit = 0);

// Tells the kernel threads waiting for work which memory the next parallelForChunks loop will
// stream, in the order its chunks cover it: each brings into its cache the part it will be
// dealt, while the caller works alone. The next loop, or a newer hint, stops them. Ignored while
// another caller's loop runs.
void prefetchForNextLoop(const StreamSpan* spans, std::size_t count);

} // namespace platform::ml
