#pragma once

// Elapsed time in seconds, as the package's results and log lines report it.
//
//   const auto start = std::chrono::steady_clock::now();
//   ...
//   result.processingTime = secondsSince(start);

#include <chrono>

namespace corvandeli {

[[nodiscard]] inline double secondsBetween(std::chrono::steady_clock::time_point start,
                                           std::chrono::steady_clock::time_point end) noexcept {
    return std::chrono::duration<double>(end - start).count();
}

[[nodiscard]] inline double secondsSince(std::chrono::steady_clock::time_point start) noexcept {
    return secondsBetween(start, std::chrono::steady_clock::now());
}

} // namespace corvandeli
