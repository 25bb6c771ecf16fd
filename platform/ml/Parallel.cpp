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

// Bytes a loop that streams memory once needs per thread before it takes one more: a thread
// streams this in about 10 microseconds, of the order of what handing out work and waiting for
// the last thread costs. A row of a few hundred kilobytes thus runs on two or three threads;
// every product of a step over a megabyte or more runs on all (on a loaded 8-core machine a
// larger figure measured no faster there).
constexpr std::int64_t kStreamBytesPerThread = std::int64_t{128} << 10;
std::atomic<std::int64_t> streamBytesPerThread{kStreamBytesPerThread};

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

constexpr std::uint32_t generationOf(std::uint64_t word) {
    return static_cast<std::uint32_t>(word >> 32);
}

// One thread's range and a copy of the job it belongs to, on one cache line: a worker waits for
// its next range on this line and finds the job beside it, so starting a job costs a worker one
// line the caller wrote. The owner and thieves update the range all the time.
struct alignas(64) Mailbox {
    std::atomic<std::uint64_t> range{0};
    // Read only by a thread holding a chunk of the job, which keeps the caller from rewriting them.
    const RangeBody* body = nullptr;
    std::int64_t count = 0, size = 0;
    std::uint64_t job = 0; // the full generation
    // Read by late workers too, which only use them to decide whether to look for chunks.
    std::atomic<std::uint32_t> chunks{0};
    std::atomic<std::uint32_t> engaged{0}; // threads given a range
    // 1 while the worker sleeps (on this word) for its next range. Only the worker's own caller
    // wakes it, so workers left out of a job sleep on.
    std::atomic<std::uint32_t> dozing{0};
};

// Chunks a worker finished in a job: the job's full generation (high 48 bits) and the count.
// Each worker writes only its own line, so finishing contends for nothing; the caller adds them
// up. A worker left out of jobs keeps an old word, so a full generation never comes round again.
constexpr std::uint64_t kJobMask = (std::uint64_t{1} << (64 - kChunkBits)) - 1;

struct alignas(64) Finished {
    std::atomic<std::uint64_t> word{0};
};

// Bytes of a hint one worker brings into its cache at most: within its second-level cache.
constexpr std::size_t kHintBytesPerThread = std::size_t{512} << 10;
// Cache lines a worker asks for between looks at its mailbox.
constexpr std::size_t kHintLinesPerLook = 16;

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

    // Runs body over `chunks` ranges of `size` covering [0, count) on at most `limit` threads (0:
    // all); chunks <= kMaxChunks.
    void run(std::int64_t count, std::int64_t size, std::int64_t chunks, const RangeBody& body,
             std::span<const StreamSpan> next, int limit) {
        std::unique_lock<std::mutex> run;
        if (!insideJob && chunks > 1 && threads() > 1 && limit != 1)
            run = std::unique_lock(runMutex_, std::try_to_lock);
        if (!run.owns_lock()) {
            body(0, count);
            return;
        }
        resizeWorkers(threads() - 1);
        const std::uint64_t job = generation_ = (generation_ + 1) & kJobMask;
        const auto generation = static_cast<std::uint32_t>(job);
        // The first threads, the caller first, get the odd chunks: with fewer chunks than
        // threads, the caller never waits for a worker to wake up for its share. A worker with
        // no chunk is left waiting: its older generation keeps everyone off its range.
        const auto all = static_cast<std::int64_t>(workers_.size()) + 1;
        const std::int64_t threads = limit > 0 ? std::min<std::int64_t>(all, limit) : all;
        const std::int64_t engaged = std::min(threads, chunks);
        const std::int64_t share = chunks / threads, extra = chunks % threads;
        for (std::int64_t t = 0, front = 0; t < engaged; ++t) {
            const std::int64_t back = front + share + (t < extra ? 1 : 0);
            Mailbox& m = mailboxes_[static_cast<std::size_t>(t)];
            m.body = &body;
            m.count = count;
            m.size = size;
            m.job = job;
            m.chunks.store(static_cast<std::uint32_t>(chunks), std::memory_order_relaxed);
            m.engaged.store(static_cast<std::uint32_t>(engaged), std::memory_order_relaxed);
            m.range.store(
                rangeWord(generation, static_cast<std::uint64_t>(front), static_cast<std::uint64_t>(back)),
                std::memory_order_release);
            front = back;
        }
        wake(engaged);
        if (!next.empty()) publishHint(next.data(), next.size());
        const std::uint32_t own = work(generation, 0);
        const auto total = static_cast<std::uint32_t>(chunks);
        const auto allDone = [&] {
            std::uint32_t sum = own;
            for (std::int64_t t = 1; t < engaged; ++t) {
                const std::uint64_t w =
                    finished_[static_cast<std::size_t>(t)].word.load(std::memory_order_acquire);
                if (w >> kChunkBits == job) sum += static_cast<std::uint32_t>(w & kChunkMask);
            }
            return sum == total;
        };
        if (!spinUntil(allDone)) {
            callerWaiting_.store(true, std::memory_order_relaxed);
            // Pairs with the fence a worker passes after its last report.
            std::atomic_thread_fence(std::memory_order_seq_cst);
            for (;;) {
                const std::uint32_t bell = finishBell_.load(std::memory_order_seq_cst);
                if (allDone()) break;
                finishBell_.wait(bell, std::memory_order_seq_cst);
            }
            callerWaiting_.store(false, std::memory_order_relaxed);
        }
        if (failed_.load(std::memory_order_acquire)) {
            const std::scoped_lock lock(errorMutex_);
            failed_.store(false, std::memory_order_relaxed);
            std::rethrow_exception(std::exchange(error_, nullptr));
        }
    }

    // Publishes a hint for the workers, unless another caller's loop runs.
    void hint(const StreamSpan* spans, std::size_t count) {
        if (insideJob) return;
        const std::unique_lock run(runMutex_, std::try_to_lock);
        if (!run.owns_lock() || workers_.empty()) return;
        publishHint(spans, count);
    }

private:
    // Stores a hint for the workers; called by the caller that holds runMutex_.
    void publishHint(const StreamSpan* spans, std::size_t count) {
        count = std::min(count, kMaxStreamSpans);
        const std::uint64_t sequence = hintSequence_.load(std::memory_order_relaxed);
        hintSequence_.store(sequence + 1, std::memory_order_relaxed); // odd: being written
        std::atomic_thread_fence(std::memory_order_release);
        for (std::size_t i = 0; i < kMaxStreamSpans; ++i) {
            hintData_[i].store(i < count ? spans[i].data : nullptr, std::memory_order_relaxed);
            hintBytes_[i].store(i < count ? spans[i].bytes : 0, std::memory_order_relaxed);
        }
        hintSequence_.store(sequence + 2, std::memory_order_release);
    }

    // Brings worker `self`'s part of the latest hint into its cache, as the next loop's ranges
    // deal it out, until that is done, a newer hint comes or `stop` holds. Returns the number of
    // the hint it took up, or `served` while the caller is rewriting it.
    template <class F>
    std::uint64_t prefetchHint(std::size_t self, std::size_t threads, std::uint64_t served, F stop) {
        const std::uint64_t sequence = hintSequence_.load(std::memory_order_acquire);
        if (sequence & 1) return served;
        StreamSpan spans[kMaxStreamSpans];
        std::size_t total = 0;
        for (std::size_t i = 0; i < kMaxStreamSpans; ++i) {
            spans[i] = {hintData_[i].load(std::memory_order_relaxed),
                        hintBytes_[i].load(std::memory_order_relaxed)};
            total += spans[i].bytes;
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (hintSequence_.load(std::memory_order_relaxed) != sequence) return served;
        // Offsets into the spans laid end to end.
        std::size_t begin = total / threads * self;
        std::size_t end = std::min(begin + total / threads, begin + kHintBytesPerThread);
        std::size_t lines = 0;
        for (const StreamSpan& span : spans) {
            if (begin >= end) break;
            if (begin < span.bytes) {
                const auto* bytes = static_cast<const char*>(span.data);
                for (std::size_t at = begin; at < std::min(end, span.bytes); at += 64) {
                    _mm_prefetch(bytes + at, _MM_HINT_T0);
                    if (++lines % kHintLinesPerLook == 0 &&
                        (stop() || hintSequence_.load(std::memory_order_relaxed) != sequence))
                        return sequence;
                }
            }
            begin -= std::min(begin, span.bytes);
            end -= std::min(end, span.bytes);
        }
        return sequence;
    }

    // Takes the front chunk of thread `self`'s range in job `generation`, if one is left.
    bool takeOwn(std::uint32_t generation, std::size_t self, std::int64_t& index) {
        std::atomic<std::uint64_t>& own = mailboxes_[self].range;
        std::uint64_t word = own.load(std::memory_order_acquire);
        while (generationOf(word) == generation) {
            const std::uint64_t front = (word >> kChunkBits) & kChunkMask, back = word & kChunkMask;
            if (front >= back) return false;
            if (own.compare_exchange_weak(word, word + (std::uint64_t{1} << kChunkBits),
                                          std::memory_order_acq_rel, std::memory_order_acquire)) {
                index = static_cast<std::int64_t>(front);
                return true;
            }
        }
        return false;
    }

    // Moves the back half of another thread's range in job `generation` to thread `self`'s.
    bool steal(std::uint32_t generation, std::size_t self) {
        const std::size_t chunks = mailboxes_[self].chunks.load(std::memory_order_relaxed);
        const std::size_t engaged = mailboxes_[self].engaged.load(std::memory_order_relaxed);
        // With at most one chunk per thread, a worker whose own is gone has nothing to
        // balance: only the caller takes over the chunks of workers that are late.
        if (self != 0 && chunks <= engaged) return false;
        for (std::size_t k = 1; k < engaged; ++k) {
            std::atomic<std::uint64_t>& other = mailboxes_[(self + k) % engaged].range;
            std::uint64_t theirs = other.load(std::memory_order_acquire);
            while (generationOf(theirs) == generation) {
                const std::uint64_t front = (theirs >> kChunkBits) & kChunkMask, back = theirs & kChunkMask;
                if (front >= back) break;
                const std::uint64_t middle = front + (back - front) / 2;
                if (other.compare_exchange_weak(theirs, rangeWord(generation, front, middle),
                                                std::memory_order_acq_rel, std::memory_order_acquire)) {
                    // The job cannot end while these chunks are not done, so its generation
                    // still holds when the range is stored.
                    mailboxes_[self].range.store(rangeWord(generation, middle, back),
                                                 std::memory_order_release);
                    return true;
                }
            }
        }
        return false;
    }

    // Runs chunks of job `generation` until none is left and returns how many it ran. The job's
    // fields in the thread's mailbox stay valid while it holds a chunk it has not reported. A
    // worker reports what it ran each time its range runs out, before it looks at the others':
    // the last one to finish is not held up by that look.
    std::uint32_t work(std::uint32_t generation, std::size_t self) {
        const Mailbox& mine = mailboxes_[self];
        std::uint32_t done = 0, reported = 0;
        std::int64_t i = 0;
        insideJob = true;
        do {
            while (takeOwn(generation, self, i)) {
                try {
                    (*mine.body)(i * mine.size, std::min(mine.count, (i + 1) * mine.size));
                } catch (...) {
                    const std::scoped_lock lock(errorMutex_);
                    if (!error_) error_ = std::current_exception();
                    failed_.store(true, std::memory_order_release);
                }
                ++done;
            }
            if (self != 0 && done != reported) {
                finished_[self].word.store(mine.job << kChunkBits | done, std::memory_order_release);
                reported = done;
            }
        } while (steal(generation, self));
        insideJob = false;
        return done;
    }

    void workerLoop(std::uint32_t seen, std::size_t self, std::size_t threads) {
        const std::atomic<std::uint64_t>& range = mailboxes_[self].range;
        std::uint64_t hintServed = hintSequence_.load(std::memory_order_relaxed);
        for (;;) {
            std::uint32_t current = seen;
            const auto changed = [&] {
                current = generationOf(range.load(std::memory_order_acquire));
                return current != seen;
            };
            const auto hinted = [&] { return hintSequence_.load(std::memory_order_relaxed) != hintServed; };
            bool ready = false;
            while (spinUntil([&] { return changed() || hinted(); })) {
                if (changed()) {
                    ready = true;
                    break;
                }
                hintServed = prefetchHint(self, threads, hintServed, changed);
            }
            if (!ready) {
                std::atomic<std::uint32_t>& dozing = mailboxes_[self].dozing;
                dozing.store(1, std::memory_order_relaxed);
                // Pairs with the fence in wake(): either this thread sees its new range, or the
                // caller sees it dozing.
                std::atomic_thread_fence(std::memory_order_seq_cst);
                while (!changed()) dozing.wait(1, std::memory_order_acquire);
                dozing.store(0, std::memory_order_relaxed);
            }
            if (stopping_.load(std::memory_order_acquire)) return;
            seen = current;
            if (work(current, self) == 0) continue;
            // A caller gone to sleep sees the last report, or is seen to be waiting.
            std::atomic_thread_fence(std::memory_order_seq_cst);
            if (callerWaiting_.load(std::memory_order_relaxed)) {
                finishBell_.fetch_add(1, std::memory_order_seq_cst);
                finishBell_.notify_all();
            }
        }
    }

    // Wakes those of threads 1..engaged-1 that sleep, once their ranges are stored.
    void wake(std::int64_t engaged) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        for (std::int64_t t = 1; t < engaged; ++t) {
            std::atomic<std::uint32_t>& dozing = mailboxes_[static_cast<std::size_t>(t)].dozing;
            if (dozing.load(std::memory_order_relaxed) == 0) continue;
            dozing.store(0, std::memory_order_relaxed);
            dozing.notify_one();
        }
    }

    // Called with runMutex_ held, so no job is running.
    void resizeWorkers(int count) {
        if (static_cast<int>(workers_.size()) == count) return;
        stopWorkers();
        const auto lines = static_cast<std::size_t>(count) + 1;
        mailboxes_ = std::make_unique<Mailbox[]>(lines);
        finished_ = std::make_unique<Finished[]>(lines);
        for (std::size_t i = 1; i < lines; ++i)
            mailboxes_[i].range.store(rangeWord(static_cast<std::uint32_t>(generation_), 0, 0),
                                      std::memory_order_relaxed);
        for (std::size_t i = 1; i < lines; ++i)
            workers_.emplace_back([this, i, lines, seen = static_cast<std::uint32_t>(generation_)] {
                workerLoop(seen, i, lines);
            });
    }

    // A new generation without a job to take wakes every worker to see the stop.
    void stopWorkers() {
        if (workers_.empty()) return;
        stopping_.store(true, std::memory_order_release);
        const auto generation = static_cast<std::uint32_t>(generation_ = (generation_ + 1) & kJobMask);
        for (std::size_t i = 1; i <= workers_.size(); ++i)
            mailboxes_[i].range.store(rangeWord(generation, 0, 0), std::memory_order_release);
        wake(static_cast<std::int64_t>(workers_.size()) + 1);
        for (auto& w : workers_) w.join();
        workers_.clear();
        stopping_.store(false, std::memory_order_relaxed);
    }

    std::atomic<int> wanted_{hardwareThreads()};
    std::mutex runMutex_;          // held by the one caller whose job the workers serve
    std::uint64_t generation_ = 0; // the latest job's, guarded by runMutex_
    std::unique_ptr<Mailbox[]> mailboxes_ = std::make_unique<Mailbox[]>(1);  // one per thread
    std::unique_ptr<Finished[]> finished_ = std::make_unique<Finished[]>(1); // one per thread
    // A count a sleeping caller waits on: only the paths to and from sleep touch it.
    alignas(64) std::atomic<std::uint32_t> finishBell_{0};
    // Read on every job, written only when the caller sleeps or a chunk fails.
    alignas(64) std::atomic<bool> callerWaiting_{false};
    std::atomic<bool> stopping_{false};
    // The latest hint: a sequence number, odd while the caller writes it, and its spans.
    alignas(64) std::atomic<std::uint64_t> hintSequence_{0};
    std::atomic<const void*> hintData_[kMaxStreamSpans] = {};
    std::atomic<std::size_t> hintBytes_[kMaxStreamSpans] = {};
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

int streamThreads(std::int64_t bytes) noexcept {
    const std::int64_t wanted =
        std::max<std::int64_t>(1, bytes / streamBytesPerThread.load(std::memory_order_relaxed));
    return static_cast<int>(std::min<std::int64_t>(wanted, kernelThreadCount()));
}

void setStreamBytesPerThread(std::int64_t bytes) {
    streamBytesPerThread.store(bytes > 0 ? bytes : kStreamBytesPerThread, std::memory_order_relaxed);
}

void prefetchForNextLoop(const StreamSpan* spans, std::size_t count) {
    KernelPool::instance().hint(spans, count);
}

void parallelForChunks(std::int64_t count, std::int64_t size, RangeBody body,
                       std::span<const StreamSpan> next, int threadLimit) {
    if (count <= 0) return;
    size = std::max({size, std::int64_t{1}, (count + kMaxChunks - 1) / kMaxChunks});
    const std::int64_t chunks = (count + size - 1) / size;
    if (chunks <= 1) {
        body(0, count);
        if (!next.empty()) prefetchForNextLoop(next.data(), next.size());
        return;
    }
    KernelPool::instance().run(count, size, chunks, body, next, threadLimit);
}

void parallelFor(std::int64_t count, std::int64_t grain, RangeBody body) {
    if (count <= 0) return;
    // A few chunks per thread balance uneven progress; chunk edges never change results.
    const std::int64_t threads = KernelPool::instance().threads();
    const std::int64_t perThread = (count + 4 * threads - 1) / (4 * threads);
    parallelForChunks(count, std::max(grain, perThread), body);
}

} // namespace platform::ml
