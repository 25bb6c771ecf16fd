#pragma once

// A closable blocking channel: the stand-in for an asynchronous stream. Producers push, one or
// more consumers pop; after close() consumers still drain what was pushed before, then get
// nullopt. Thread-safe.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "platform/system/Cancellation.hpp"

namespace platform::system {

template <typename T>
class Channel {
public:
    // Unbounded: push never waits.
    Channel() = default;
    // Bounded: push waits while `capacity` values are queued. A capacity below 1 counts as 1.
    explicit Channel(int64_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    Channel(Channel&&) = delete;
    Channel& operator=(Channel&&) = delete;
    ~Channel() = default;

    // Queues `value`; false (value dropped) once the channel is closed, also when it closes
    // while a bounded push waits for room. Throws CancellationError when `stop` is requested
    // while waiting for room.
    bool push(T value, std::stop_token stop = {}) {
        {
            std::unique_lock lock(mutex_);
            if (capacity_) {
                const bool ready =
                    changed_.wait(lock, stop, [&] { return closed_ || std::ssize(values_) < *capacity_; });
                if (!ready) throw CancellationError();
            }
            if (closed_) return false;
            values_.push_back(std::move(value));
        }
        changed_.notify_all();
        return true;
    }

    // Waits for the next value. nullopt once the channel is closed and drained; throws
    // CancellationError when `stop` is requested first.
    [[nodiscard]] std::optional<T> pop(std::stop_token stop) {
        std::optional<T> value;
        {
            std::unique_lock lock(mutex_);
            const bool ready = changed_.wait(lock, stop, [&] { return closed_ || !values_.empty(); });
            if (!ready) throw CancellationError();
            if (values_.empty()) return std::nullopt;
            value.emplace(std::move(values_.front()));
            values_.pop_front();
        }
        changed_.notify_all(); // room for a waiting bounded push
        return value;
    }

    // The next value without waiting; nullopt when none is queued.
    [[nodiscard]] std::optional<T> tryPop() {
        std::optional<T> value;
        {
            std::scoped_lock lock(mutex_);
            if (values_.empty()) return std::nullopt;
            value.emplace(std::move(values_.front()));
            values_.pop_front();
        }
        changed_.notify_all();
        return value;
    }

    // Ends the stream: later pushes fail, waiting consumers wake. Closing twice is harmless.
    void close() {
        {
            std::scoped_lock lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
    }

    [[nodiscard]] bool isClosed() const {
        std::scoped_lock lock(mutex_);
        return closed_;
    }

private:
    const std::optional<int64_t> capacity_ = std::nullopt;
    mutable std::mutex mutex_; // guards values_, closed_
    std::condition_variable_any changed_;
    std::deque<T> values_;
    bool closed_ = false;
};

} // namespace platform::system
