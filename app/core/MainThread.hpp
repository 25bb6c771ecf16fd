#pragma once

// The application's threads: state lives on the Qt main thread; slow work runs as jobs on the
// global thread pool and hands its result back to the main thread before anything changes.

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QThreadPool>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace sorabeni {

// Whether the caller runs on the thread of the application object.
[[nodiscard]] inline bool isMainThread() {
    const auto* application = QCoreApplication::instance();
    return application != nullptr && QThread::currentThread() == application->thread();
}

namespace detail {

// Qt hands a queued job (to an event loop or to the thread pool) to the thread that runs it under
// its own futex-based locks, which ThreadSanitizer cannot see because Qt is not instrumented. The
// job marks its captures as released where it is written and acquired where it runs, so the
// handover is not reported as a race. Qt may destroy the job on the thread that queued it, after
// the run, under a reference count of its own; the run is released in turn and acquired where the
// job is destroyed. No effect in other builds.
template <typename Job>
class HandedOverJob {
public:
    explicit HandedOverJob(Job job) : job_(std::move(job)) { release(); }
    HandedOverJob(HandedOverJob&& other) noexcept : job_(std::move(other.job_)) { release(); }
    HandedOverJob(const HandedOverJob& other) : job_(other.job_) { release(); }
    HandedOverJob& operator=(const HandedOverJob&) = delete;
    HandedOverJob& operator=(HandedOverJob&&) = delete;
    ~HandedOverJob() { acquire(); }

    void operator()() {
        acquire();
        job_();
        release();
    }

private:
    void release() noexcept {
#if defined(__SANITIZE_THREAD__)
        __tsan_release(this);
#endif
    }
    void acquire() noexcept {
#if defined(__SANITIZE_THREAD__)
        __tsan_acquire(this);
#endif
    }

    Job job_;
};

} // namespace detail

// Queues `job` to run on the thread of `context` (the main thread for the application's
// objects), through its event loop, never inside this call. The job is dropped when `context`
// is destroyed first. Callable from any thread while `context` is alive.
template <typename Job>
void postToMainThread(QObject* context, Job job) {
    QMetaObject::invokeMethod(context, detail::HandedOverJob<Job>(std::move(job)), Qt::QueuedConnection);
}

// Queues `job` to run on a thread of the global thread pool, never inside this call. A higher
// `priority` runs sooner.
template <typename Job>
void startOnThreadPool(Job job, int priority = 0) {
    QThreadPool::globalInstance()->start(detail::HandedOverJob<Job>(std::move(job)), priority);
}

// Runs `work` on the global thread pool, then hands its result to `done` (or the exception it
// threw to `failed`, as an exception_ptr) on the main thread. Both are dropped when `context`
// is destroyed before the work ends. Call from the main thread; `context` must live there.
template <typename Work, typename Done, typename Failed>
void runInBackground(QObject* context, Work work, Done done, Failed failed) {
    QPointer<QObject> target(context);
    using Result = std::invoke_result_t<Work&>;
    auto job = [target, work = std::move(work), done = std::move(done),
                failed = std::move(failed)]() mutable {
        auto* application = QCoreApplication::instance();
        try {
            if constexpr (std::is_void_v<Result>) {
                work();
                postToMainThread(application, [target, done]() mutable {
                    if (target) done();
                });
            } else {
                auto result = std::make_shared<Result>(work());
                postToMainThread(application, [target, done, result]() mutable {
                    if (target) done(std::move(*result));
                });
            }
        } catch (...) {
            // Turned into the caller's state on the main thread, never lost.
            postToMainThread(application, [target, failed, error = std::current_exception()]() mutable {
                if (target) failed(error);
            });
        }
    };
    startOnThreadPool(std::move(job));
}

} // namespace sorabeni
