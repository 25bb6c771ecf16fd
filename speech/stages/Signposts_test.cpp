/*
 * Captures the log lines of one interval that is ended twice, and then of one run with signposts
 * off, which must log nothing.
 */
#include "speech/stages/Signposts.hpp"

#include "platform/system/SystemLog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velonskrit {
namespace {

TEST(Signposts, SecondEndOfAnIntervalIsMarkedAsAnError) {
    OSSignposter signposter("com.quorin.velonskrit", "Test");
    // Set explicitly so that the environment variable does not decide the outcome.
    signposter.setEnabled(true);
    platform::system::LogCapture capture;
    auto interval = beginSignpostInterval("Decode", signposter);
    endSignpostInterval("Decode", interval, signposter);
    // The interval keeps its id after the first end, so both end lines carry the same number.
    endSignpostInterval("Decode", interval, signposter);
    const auto id = std::to_string(interval.signpostID);
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{"begin Decode id=" + id, "end Decode id=" + id,
                                        "end Decode id=" + id + " [Error] Interval already ended"}));
    signposter.setEnabled(false);
    capture.clear();
    auto quiet = beginSignpostInterval("Decode", signposter);
    endSignpostInterval("Decode", quiet, signposter);
    EXPECT_TRUE(capture.messages().empty());
}

} // namespace
} // namespace velonskrit
