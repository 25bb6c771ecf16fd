#pragma once

// Test support: the exception a call throws, so that a test checks its kind and exact text rather
// than its type alone. Any other exception passes through and fails the test.
//
//   const auto error = platform::testing::thrown<WhisperError>([&] { decoder.run(); });
//   ASSERT_TRUE(error);
//   EXPECT_EQ(error->kind(), WhisperError::Kind::decodingFailed);
//   EXPECT_STREQ(error->what(), "Unable to decode");

#include <optional>
#include <utility>

namespace platform::testing {

// The `Error` that `call` throws, or nullopt when it returns.
template <class Error, class Call>
[[nodiscard]] std::optional<Error> thrown(Call&& call) {
    try {
        std::forward<Call>(call)();
    } catch (const Error& error) {
        return error;
    }
    return std::nullopt;
}

} // namespace platform::testing
