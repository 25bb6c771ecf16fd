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

// A job's chunks are dealt out as one contiguous range per thread, so a thread's chunks follow
// each other in memory and a product's weights stream without restarts; a thread that runs out
// takes the back half of another's range. Each range is one word: the job's generation (high
// 32 bits), its front and its back chunk (16 bits each). A thread that read an older
// generation can never take a chunk of a newer job, so nothing about a job is allocated and no
// thread has to be waited for beyond those that took chunks.
constexpr int kChunkBits = 16;
constexpr std::uint64_t kChunkMask = (std::uint64_t{1} << kChunkBits) - 1;
constexpr std::int64_t kMaxChunks = static_cast<std::int64_t>(kChunkMask);

constexpr std::uint64_t rangeWord(std::uint32_t generation, std::uint64_t front, std::uint64_t back) {
    return (std::uint64_t{generation} << 32) | (front << kChunkBits) | back;
}

// One thread's range, on its own cache line: the owner and thieves update it all the time.
struct alignas(64) RangeSlot {
    std::atomic<std::uint64_t> word{0};
};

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
        chunks_.store(static_cast<std::uint32_t>(chunks), std::memory_order_relaxed);
        failed_.store(false, std::memory_order_relaxed);
        const std::uint32_t generation = published_.load(std::memory_order_relaxed) + 1;
        // The first threads, the caller first, get the odd chunks: with fewer chunks than
        // threads, the caller never waits for a worker to wake up for its share.
        const auto threads = static_cast<std::int64_t>(workers_.size()) + 1;
        const std::int64_t share = chunks / threads, extra = chunks % threads;
        for (std::int64_t t = 0, front = 0; t < threads; ++t) {
            const std::int64_t back = front + share + (t < extra ? 1 : 0);
            slots_[static_cast<std::size_t>(t)].word.store(
                rangeWord(generation, static_cast<std::uint64_t>(front), static_cast<std::uint64_t>(back)),
                std::memory_order_relaxed);
            front = back;
        }
        published_.store(generation, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) > 0) published_.notify_all();
        work(generation, 0);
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
    // Takes the next chunk of job `generation` for thread `self`: the front of its own range,
    // else, once that is empty, the back half of another thread's range, which becomes its own.
    bool take(std::uint32_t generation, std::size_t self, std::int64_t& index) {
        const auto threads = workers_.size() + 1;
        std::atomic<std::uint64_t>& own = slots_[self].word;
        for (;;) {
            std::uint64_t word = own.load(std::memory_order_acquire);
            while (static_cast<std::uint32_t>(word >> 32) == generation) {
                const std::uint64_t front = (word >> kChunkBits) & kChunkMask, back = word & kChunkMask;
                if (front >= back) break;
                if (own.compare_exchange_weak(word, word + (std::uint64_t{1} << kChunkBits),
                                              std::memory_order_acq_rel, std::memory_order_acquire)) {
                    index = static_cast<std::int64_t>(front);
                    return true;
                }
            }
            // With at most one chunk per thread, a worker whose own is gone has nothing to
            // balance: only the caller takes over the chunks of workers that are late.
            if (self != 0 && chunks_.load(std::memory_order_relaxed) <= threads) return false;
            bool stole = false;
            for (std::size_t k = 1; k < threads && !stole; ++k) {
                std::atomic<std::uint64_t>& other = slots_[(self + k) % threads].word;
                std::uint64_t theirs = other.load(std::memory_order_acquire);
                while (static_cast<std::uint32_t>(theirs >> 32) == generation) {
                    const std::uint64_t front = (theirs >> kChunkBits) & kChunkMask,
                                        back = theirs & kChunkMask;
                    if (front >= back) break;
                    const std::uint64_t middle = front + (back - front) / 2;
                    if (other.compare_exchange_weak(theirs, rangeWord(generation, front, middle),
                                                    std::memory_order_acq_rel, std::memory_order_acquire)) {
                        // The job cannot end while these chunks are not done, so its
                        // generation still holds when the range is stored.
                        own.store(rangeWord(generation, middle, back), std::memory_order_release);
                        stole = true;
                        break;
                    }
                }
            }
            if (!stole) return false;
        }
    }

    // Runs chunks of job `generation` until none is left, then counts them done. The job's
    // fields stay valid while this thread holds a chunk it has not counted.
    void work(std::uint32_t generation, std::size_t self) {
        std::uint32_t done = 0;
        std::int64_t i = 0;
        insideJob = true;
        while (take(generation, self, i)) {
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
        const std::uint32_t total = chunks_.load(std::memory_order_relaxed);
        const std::uint32_t now = done_.fetch_add(done, std::memory_order_seq_cst) + done;
        if (now == total && callerWaiting_.load(std::memory_order_seq_cst)) done_.notify_all();
    }

    void workerLoop(std::uint32_t seen, std::size_t self) {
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
            work(current, self);
        }
    }

    // Called with runMutex_ held, so no job is running.
    void resizeWorkers(int count) {
        if (static_cast<int>(workers_.size()) == count) return;
        stopWorkers();
        const std::uint32_t current = published_.load(std::memory_order_relaxed);
        slots_ = std::make_unique<RangeSlot[]>(static_cast<std::size_t>(count) + 1);
        for (int i = 0; i < count; ++i)
            workers_.emplace_back(
                [this, current, i] { workerLoop(current, static_cast<std::size_t>(i) + 1); });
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
    // Read by late workers too, which only use it to decide whether to look for chunks.
    std::atomic<std::uint32_t> chunks_{0};
    std::unique_ptr<RangeSlot[]> slots_ = std::make_unique<RangeSlot[]>(1); // one per thread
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
