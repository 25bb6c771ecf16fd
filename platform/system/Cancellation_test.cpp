/*
 * Checks that throwIfCancelled stays silent for a token without a stop source and for one whose
 * source has not been asked to stop, then throws CancellationError once it has.
 */
#include "platform/system/Cancellation.hpp"

#include <gtest/gtest.h>

namespace platform::system {
namespace {

TEST(Cancellation, ThrowsOnlyOnceStopIsRequested) {
    std::stop_source source;
    const std::stop_token never;
    EXPECT_NO_THROW(throwIfCancelled(never));
    EXPECT_NO_THROW(throwIfCancelled(source.get_token()));
    source.request_stop();
    try {
        throwIfCancelled(source.get_token());
        ADD_FAILURE() << "no error after a stop request";
    } catch (const CancellationError& error) {
        EXPECT_STREQ(error.what(), "CancellationError");
    }
}

} // namespace
} // namespace platform::system
