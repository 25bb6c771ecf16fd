#pragma once

// A one-shot result that several callers wait for: the first setValue/setError wins and every
// waiter, present or later, gets that value (a copy) or that error rethrown. Loaders keep one
// in a std::shared_ptr so that concurrent callers of the same load share it. Thread-safe.

#include <cassert>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/system/Cancellation.hpp"

namespace platform::system {

template <typename T>
class SharedResult {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

public:
    SharedResult() = default;
    SharedResult(const SharedResult&) = delete;
    SharedResult& operator=(const SharedResult&) = delete;
    SharedResult(SharedResult&&) = delete;
    SharedResult& operator=(SharedResult&&) = delete;
    ~SharedResult() = default;

    // Settles the result; false (and nothing changes) when it was already settled.
    bool setValue(Stored value) requires(!std::is_void_v<T>) { return settle(std::move(value), nullptr); }
    bool setValue() requires std::is_void_v<T> { return settle(std::monostate{}, nullptr); }
    bool setError(std::exception_ptr error) {
        assert(error);
        return settle(std::nullopt, std::move(error));
    }

    // Waits until settled, then returns the value or rethrows the error. Throws
    // CancellationError when `stop` is requested first.
    T get(std::stop_token stop) const {
        std::unique_lock lock(mutex_);
        if (!settled_.wait(lock, stop, [&] { return isReadyLocked(); })) throw CancellationError();
        return take();
    }

    // Without waiting: nullopt (false for void) while unsettled; the value (true for void)
    // once set; rethrows a set error.
    [[nodiscard]] auto tryGet() const {
        std::scoped_lock lock(mutex_);
        if constexpr (std::is_void_v<T>) {
            if (!isReadyLocked()) return false;
            take();
            return true;
        } else {
            if (!isReadyLocked()) return std::optional<T>();
            return std::optional<T>(take());
        }
    }

    [[nodiscard]] bool isReady() const {
        std::scoped_lock lock(mutex_);
        return isReadyLocked();
    }

private:
    bool settle(std::optional<Stored> value, std::exception_ptr error) {
        {
            std::scoped_lock lock(mutex_);
            if (isReadyLocked()) return false;
            value_ = std::move(value);
            error_ = std::move(error);
        }
        settled_.notify_all();
        return true;
    }

    bool isReadyLocked() const { return value_.has_value() || error_ != nullptr; }

    // Called with mutex_ held and the result settled.
    T take() const {
        if (error_) std::rethrow_exception(error_);
        if constexpr (!std::is_void_v<T>) return *value_;
    }

    mutable std::mutex mutex_; // guards value_, error_
    mutable std::condition_variable_any settled_;
    std::optional<Stored> value_;
    std::exception_ptr error_;
};

} // namespace platform::system
