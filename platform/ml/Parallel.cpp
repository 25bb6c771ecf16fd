#include "platform/ml/Parallel.hpp"

#include <cblas.h>
#include <immintrin.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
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

struct Job {
    const std::function<void(std::int64_t)>* task = nullptr;
    std::int64_t chunks = 0;
    std::atomic<std::int64_t> next{0};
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

    void run(std::int64_t chunks, const std::function<void(std::int64_t)>& task) {
        std::unique_lock<std::mutex> run;
        if (!insideJob && chunks > 1 && threads() > 1) run = std::unique_lock(runMutex_, std::try_to_lock);
        if (!run.owns_lock()) {
            for (std::int64_t i = 0; i < chunks; ++i) task(i);
            return;
        }
        resizeWorkers(threads() - 1);
        auto job = std::make_shared<Job>();
        job->task = &task;
        job->chunks = chunks;
        {
            const std::scoped_lock lock(mutex_);
            job_ = job;
            finished_ = 0;
            finishedSeen_.store(0, std::memory_order_relaxed);
            error_ = nullptr;
            ++generation_;
            published_.store(generation_, std::memory_order_release);
        }
        // Only as many workers as there are chunks beyond the caller's: small jobs are common (a
        // decoder step runs hundreds) and every wake-up is a system call.
        const auto helpers = std::min<std::int64_t>(chunks - 1, static_cast<std::int64_t>(workers_.size()));
        if (helpers == static_cast<std::int64_t>(workers_.size()))
            wake_.notify_all();
        else
            for (std::int64_t i = 0; i < helpers; ++i) wake_.notify_one();
        work(*job);
        spinUntil([&] { return finishedSeen_.load(std::memory_order_acquire) == chunks; });
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return finished_ == chunks; });
        job_.reset();
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    }

private:
    // Runs chunks of `job` until none is left, then records how many this thread did.
    void work(Job& job) {
        std::int64_t done = 0;
        std::exception_ptr error;
        insideJob = true;
        for (;;) {
            const std::int64_t i = job.next.fetch_add(1, std::memory_order_relaxed);
            if (i >= job.chunks) break;
            try {
                (*job.task)(i);
            } catch (...) {
                if (!error) error = std::current_exception();
            }
            ++done;
        }
        insideJob = false;
        if (done == 0) return;
        bool last = false;
        {
            const std::scoped_lock lock(mutex_);
            if (error && !error_) error_ = error;
            finished_ += done;
            finishedSeen_.store(finished_, std::memory_order_release);
            last = finished_ == job.chunks;
        }
        if (last) done_.notify_all();
    }

    void workerLoop(const std::stop_token& stop, std::uint64_t seen) {
        for (;;) {
            spinUntil(
                [&] { return published_.load(std::memory_order_acquire) != seen || stop.stop_requested(); });
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(mutex_);
                if (!wake_.wait(lock, stop, [&] { return generation_ != seen; })) return;
                seen = generation_;
                job = job_;
            }
            if (job) work(*job);
        }
    }

    // Called with runMutex_ held, so no job is running.
    void resizeWorkers(int count) {
        if (static_cast<int>(workers_.size()) == count) return;
        stopWorkers();
        std::uint64_t current = 0;
        {
            const std::scoped_lock lock(mutex_);
            current = generation_;
        }
        for (int i = 0; i < count; ++i)
            workers_.emplace_back([this, current](std::stop_token stop) { workerLoop(stop, current); });
    }

    void stopWorkers() {
        for (auto& w : workers_) w.request_stop();
        workers_.clear(); // joins
    }

    std::atomic<int> wanted_{hardwareThreads()};
    std::mutex runMutex_; // held by the one caller whose job the workers serve
    std::mutex mutex_;    // guards job_, generation_, finished_, error_
    std::condition_variable_any wake_;
    std::condition_variable done_;
    std::shared_ptr<Job> job_;
    std::uint64_t generation_ = 0;
    std::int64_t finished_ = 0;
    // Copies of generation_ and finished_ that spinning threads poll without the mutex.
    std::atomic<std::uint64_t> published_{0};
    std::atomic<std::int64_t> finishedSeen_{0};
    std::exception_ptr error_;
    std::vector<std::jthread> workers_; // last: joined before the fields they use go
};

} // namespace

void setKernelThreadCount(int count) {
    KernelPool::instance().setThreads(count);
}

int kernelThreadCount() noexcept {
    return KernelPool::instance().threads();
}

void parallelFor(std::int64_t count, std::int64_t grain,
                 const std::function<void(std::int64_t begin, std::int64_t end)>& body) {
    if (count <= 0) return;
    grain = std::max<std::int64_t>(grain, 1);
    KernelPool& pool = KernelPool::instance();
    // A few chunks per thread balance uneven progress; chunk edges never change results.
    const std::int64_t perThread = (count + 4 * pool.threads() - 1) / (4 * pool.threads());
    const std::int64_t size = std::max(grain, perThread);
    const std::int64_t chunks = (count + size - 1) / size;
    if (chunks <= 1) {
        body(0, count);
        return;
    }
    const std::function<void(std::int64_t)> task = [&](std::int64_t i) {
        body(i * size, std::min(count, (i + 1) * size));
    };
    pool.run(chunks, task);
}

} // namespace platform::ml
