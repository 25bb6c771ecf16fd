#include "platform/ml/Parallel.hpp"

#include <cblas.h>
#include <immintrin.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::ml {
namespace {

// The processors this process may run on (a taskset narrows them), not all the machine has.
int hardwareThreads() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Set on a thread while it runs chunks of a job, so a loop nested inside runs there directly.
thread_local bool insideJob = false;

// How long a thread polls before it sleeps, waiting for the next job or for the last chunk of
// its own: a model's operations follow each other within microseconds, and waking a sleeping
// thread costs far more than that on a loaded or virtual machine.
constexpr auto kSpin = std::chrono::microseconds(200);

// Polls `ready` until it holds (true) or kSpin has passed (false).
template <class F>
bool spinUntil(F ready) {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
            _mm_pause();
        }
        if (std::chrono::steady_clock::now() >= until) return false;
    }
}

// A job's chunks are handed out through one word: its generation (high 32 bits), its number
// of chunks (16 bits) and the next chunk to take (low 16 bits). A thread that read an older
// generation can never take a chunk of a newer job, so nothing about a job is allocated and no
// thread has to be waited for beyond those that took chunks.
constexpr int kChunkBits = 16;
constexpr std::uint64_t kChunkMask = (std::uint64_t{1} << kChunkBits) - 1;
constexpr std::int64_t kMaxChunks = static_cast<std::int64_t>(kChunkMask);

class KernelPool {
public:
    static KernelPool& instance() {
        static KernelPool pool;
        return pool;
    }

    KernelPool() {
        // Our workers split every product into tiles; OpenBLAS threads on top would oversubscribe.
        openblas_set_num_threads(1);
    }

    ~KernelPool() {
        const std::scoped_lock run(runMutex_);
        stopWorkers();
    }

    KernelPool(const KernelPool&) = delete;
    KernelPool& operator=(const KernelPool&) = delete;

    void setThreads(int count) {
        wanted_.store(count > 0 ? count : hardwareThreads(), std::memory_order_relaxed);
    }

    int threads() const noexcept { return wanted_.load(std::memory_order_relaxed); }

    // Runs body over `chunks` ranges of `size` covering [0, count); chunks <= kMaxChunks.
    void run(std::int64_t count, std::int64_t size, std::int64_t chunks, const RangeBody& body) {
        std::unique_lock<std::mutex> run;
        if (!insideJob && chunks > 1 && threads() > 1) run = std::unique_lock(runMutex_, std::try_to_lock);
        if (!run.owns_lock()) {
            body(0, count);
            return;
        }
        resizeWorkers(threads() - 1);
        body_ = &body;
        count_ = count;
        size_ = size;
        done_.store(0, std::memory_order_relaxed);
        failed_.store(false, std::memory_order_relaxed);
        const std::uint32_t generation = published_.load(std::memory_order_relaxed) + 1;
        claim_.store((std::uint64_t{generation} << 32) | (static_cast<std::uint64_t>(chunks) << kChunkBits),
                     std::memory_order_release);
        published_.store(generation, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) > 0) published_.notify_all();
        work(generation);
        const auto total = static_cast<std::uint32_t>(chunks);
        if (!spinUntil([&] { return done_.load(std::memory_order_acquire) == total; })) {
            callerWaiting_.store(true, std::memory_order_seq_cst);
            for (std::uint32_t d = done_.load(std::memory_order_seq_cst); d != total;
                 d = done_.load(std::memory_order_seq_cst))
                done_.wait(d, std::memory_order_seq_cst);
            callerWaiting_.store(false, std::memory_order_relaxed);
        }
        body_ = nullptr;
        if (failed_.load(std::memory_order_acquire)) {
            const std::scoped_lock lock(errorMutex_);
            std::rethrow_exception(std::exchange(error_, nullptr));
        }
    }

private:
    // Takes the next chunk of job `generation`, if it is still the current job and has one left.
    bool take(std::uint32_t generation, std::int64_t& index, std::uint32_t& chunks) {
        std::uint64_t word = claim_.load(std::memory_order_acquire);
        for (;;) {
            if (static_cast<std::uint32_t>(word >> 32) != generation) return false;
            chunks = static_cast<std::uint32_t>((word >> kChunkBits) & kChunkMask);
            const auto next = static_cast<std::uint32_t>(word & kChunkMask);
            if (next >= chunks) return false;
            if (claim_.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
                index = next;
                return true;
            }
        }
    }

    // Runs chunks of job `generation` until none is left, then counts them done. The job's
    // fields stay valid while this thread holds a chunk it has not counted.
    void work(std::uint32_t generation) {
        std::uint32_t done = 0, chunks = 0;
        std::int64_t i = 0;
        insideJob = true;
        while (take(generation, i, chunks)) {
            try {
                (*body_)(i * size_, std::min(count_, (i + 1) * size_));
            } catch (...) {
                const std::scoped_lock lock(errorMutex_);
                if (!error_) error_ = std::current_exception();
                failed_.store(true, std::memory_order_release);
            }
            ++done;
        }
        insideJob = false;
        if (done == 0) return;
        const std::uint32_t now = done_.fetch_add(done, std::memory_order_seq_cst) + done;
        if (now == chunks && callerWaiting_.load(std::memory_order_seq_cst)) done_.notify_all();
    }

    void workerLoop(std::uint32_t seen) {
        for (;;) {
            std::uint32_t current = seen;
            const auto changed = [&] {
                current = published_.load(std::memory_order_seq_cst);
                return current != seen;
            };
            if (!spinUntil(changed)) {
                sleepers_.fetch_add(1, std::memory_order_seq_cst);
                while (!changed()) published_.wait(seen, std::memory_order_seq_cst);
                sleepers_.fetch_sub(1, std::memory_order_relaxed);
            }
            if (stopping_.load(std::memory_order_acquire)) return;
            seen = current;
            work(current);
        }
    }

    // Called with runMutex_ held, so no job is running.
    void resizeWorkers(int count) {
        if (static_cast<int>(workers_.size()) == count) return;
        stopWorkers();
        const std::uint32_t current = published_.load(std::memory_order_relaxed);
        for (int i = 0; i < count; ++i) workers_.emplace_back([this, current] { workerLoop(current); });
    }

    // A new generation without a job to take wakes every worker to see the stop.
    void stopWorkers() {
        if (workers_.empty()) return;
        stopping_.store(true, std::memory_order_release);
        published_.fetch_add(1, std::memory_order_seq_cst);
        published_.notify_all();
        for (auto& w : workers_) w.join();
        workers_.clear();
        stopping_.store(false, std::memory_order_relaxed);
    }

    std::atomic<int> wanted_{hardwareThreads()};
    std::mutex runMutex_; // held by the one caller whose job the workers serve
    // The current job, set before its generation is published.
    const RangeBody* body_ = nullptr;
    std::int64_t count_ = 0, size_ = 0;
    std::atomic<std::uint64_t> claim_{0};
    std::atomic<std::uint32_t> published_{0}; // the latest generation, which sleepers wait on
    std::atomic<std::uint32_t> done_{0};      // chunks of the current job finished
    std::atomic<int> sleepers_{0};
    std::atomic<bool> callerWaiting_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> failed_{false};
    std::mutex errorMutex_; // guards error_
    std::exception_ptr error_;
    std::vector<std::thread> workers_; // last: joined before the fields they use go
};

} // namespace

void setKernelThreadCount(int count) {
    KernelPool::instance().setThreads(count);
}

int kernelThreadCount() noexcept {
    return KernelPool::instance().threads();
}

void parallelFor(std::int64_t count, std::int64_t grain, RangeBody body) {
    if (count <= 0) return;
    grain = std::max<std::int64_t>(grain, 1);
    KernelPool& pool = KernelPool::instance();
    // A few chunks per thread balance uneven progress; chunk edges never change results.
    const std::int64_t perThread = (count + 4 * pool.threads() - 1) / (4 * pool.threads());
    const std::int64_t size = std::max({grain, perThread, (count + kMaxChunks - 1) / kMaxChunks});
    const std::int64_t chunks = (count + size - 1) / size;
    if (chunks <= 1) {
        body(0, count);
        return;
    }
    pool.run(count, size, chunks, body);
}

} // namespace platform::ml
