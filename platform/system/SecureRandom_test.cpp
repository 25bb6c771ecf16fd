/*
 * Checks that a request is filled to its end, that two draws differ and that the error keeps its
 * cause. Random output has no expected value, so the tests look for results that a working source
 * would practically never give.
 */
#include "platform/system/SecureRandom.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace platform::system {
namespace {

bool allZero(std::span<const std::byte> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; });
}

TEST(SecureRandom, FillsEveryByteOfTheRequest) {
    const struct {
        const char* name;
        std::size_t size;
    } cases[] = {
        {"empty", 0},
        {"one UUID", 16},
        {"a page and a bit", 4097},
        // The kernel hands out at most 32 MiB - 1 per call: this request needs a second read.
        {"beyond one kernel call", (std::size_t{32} << 20) + 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from zeros keeps unwritten bytes recognisable: a loop that stopped after a
        // short read would leave the tail at zero.
        std::vector<std::byte> bytes(c.size, std::byte{0});
        fillSecureRandom(bytes);
        // first(16) and last(16) need at least 16 bytes, so the empty case only shows that the
        // call returns.
        if (c.size >= 16) {
            // 128 zero bits in a row from a working source: probability 2^-128.
            EXPECT_FALSE(allZero(std::span(bytes).first(16)));
            EXPECT_FALSE(allZero(std::span(bytes).last(16)));
        }
    }
}

TEST(SecureRandom, DrawsDiffer) {
    const auto first = secureRandomBytes(32);
    const auto second = secureRandomBytes(32);
    ASSERT_EQ(first.size(), 32u);
    // Two equal 32-byte draws have probability 2^-256.
    EXPECT_NE(first, second);
}

TEST(SecureRandom, ErrorNamesTheCause) {
    const SecureRandomError error(std::make_error_code(std::errc::function_not_supported));
    // The part after the colon is the C library's text for ENOSYS.
    EXPECT_STREQ(error.what(), "Secure random bytes unavailable: Function not implemented");
    EXPECT_EQ(error.code(), std::errc::function_not_supported);
}

} // namespace
} // namespace platform::system
