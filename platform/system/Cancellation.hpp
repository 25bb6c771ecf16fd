#pragma once

// Cancellation of blocking ("asynchronous") operations: callers pass a std::stop_token, and an
// operation that sees a stop request throws CancellationError.

#include <stdexcept>
#include <stop_token>

namespace platform::system {

class CancellationError : public std::runtime_error {
public:
    CancellationError() : std::runtime_error("CancellationError") {}
};

inline void throwIfCancelled(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

} // namespace platform::system
