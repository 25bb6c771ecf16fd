/*
 * Fills a buffer from the kernel's getrandom, asking again until the span is used up or a real
 * error is thrown. secureRandomBytes allocates a vector and sends it through fillSecureRandom, so
 * both report failure as SecureRandomError carrying the errno value.
 */
#include "platform/system/SecureRandom.hpp"

#include <cerrno>
#include <string>

#include <sys/random.h>

namespace platform::system {

SecureRandomError::SecureRandomError(std::error_code code)
    : std::runtime_error("Secure random bytes unavailable: " + code.message()), code_(code) {}

void fillSecureRandom(std::span<std::byte> bytes) {
    // getrandom may return fewer bytes than asked (large requests, signals): keep going.
    while (!bytes.empty()) {
        const ssize_t got = ::getrandom(bytes.data(), bytes.size(), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw SecureRandomError(std::error_code(errno, std::generic_category()));
        }
        // Dropping the filled front makes the next call continue where this one stopped: 10 bytes
        // got out of 16 leave 6 to ask for.
        bytes = bytes.subspan(static_cast<std::size_t>(got));
    }
}

std::vector<std::byte> secureRandomBytes(std::size_t count) {
    std::vector<std::byte> bytes(count);
    fillSecureRandom(bytes);
    return bytes;
}

} // namespace platform::system
