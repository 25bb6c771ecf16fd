#pragma once

// Cryptographically secure random bytes from the kernel (getrandom). A failure throws; the
// buffer is never handed back zeroed or half filled as if it were random.

#include <cstddef>
#include <span>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace platform::system {

// The kernel's random source failed. `code` is the errno-style cause.
class SecureRandomError : public std::runtime_error {
public:
    explicit SecureRandomError(std::error_code code);
    [[nodiscard]] std::error_code code() const noexcept { return code_; }

private:
    std::error_code code_;
};

// Fills every byte of `bytes`. Blocks only while the kernel's pool is not yet initialised (early
// boot). Thread-safe. Throws SecureRandomError.
void fillSecureRandom(std::span<std::byte> bytes);

// `count` fresh random bytes. Throws SecureRandomError.
[[nodiscard]] std::vector<std::byte> secureRandomBytes(std::size_t count);

} // namespace platform::system
