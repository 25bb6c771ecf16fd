#pragma once

// Progress of one long operation at a time as a stream of fractions from 0 to 1 that a consumer
// reads while the work runs: 0 first, then the reported fractions (clamped to 0...1) in order,
// then 1 and the end, or the error that failed the session. Values are buffered without bound,
// so a slow consumer sees every one. Operations run one at a time; the stream may be read from
// any thread.

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "platform/system/Channel.hpp"

namespace corvandeli {

class ProgressStream {
public:
    // The next fraction; nothing once the session finished. Throws the session's error after the
    // values reported before it, and CancellationError when `stop` is requested first.
    [[nodiscard]] std::optional<double> next(std::stop_token stop = {});

private:
    friend class ProgressEmitter;
    void yield(double value) { (void)values_.push(value); }
    void finish(std::exception_ptr error);

    platform::system::Channel<double> values_;
    std::mutex mutex_; // guards error_
    std::exception_ptr error_;
};

class ProgressEmitter {
public:
    // The current stream, or a new one (which starts with 0).
    [[nodiscard]] std::shared_ptr<ProgressStream> startSession();
    // Dropped unless a session is active.
    void reportProgress(double fraction);
    // Sends 1 and ends the stream; nothing when no session is active.
    void finishSession();
    // Ends the current stream with the error, active or not.
    void failSession(std::exception_ptr error);

private:
    std::mutex mutex_; // guards stream_, isActive_
    std::shared_ptr<ProgressStream> stream_;
    bool isActive_ = false;
};

} // namespace corvandeli
