#include "app/transcripts/TranscriptClock.hpp"

#include "app/transcripts/testing/TranscriptTestSupport.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace sorabeni {
namespace {

using testing::PinnedEnvironment;

// A time of day before the start: a line typed before the meeting began, or one of a meeting
// that ran past midnight. Where the meeting's length is known, the reading nearer the meeting
// wins; without it, the next day's, as the transcript's other readers take it.
TEST(TranscriptClock, ATimeBeforeTheStartIsTheNextDaysOnlyWhereTheMeetingReachesIt) {
    using namespace std::chrono_literals;
    const PinnedEnvironment environment;
    const struct {
        const char* name;
        int startHour;
        int startMinute;
        std::optional<std::chrono::duration<double>> length;
        const char* time;
        double seconds;
    } cases[] = {
        {"typed before a meeting of an hour", 10, 0, 1h, "09:58:00", -120},
        {"typed before, the length not known", 10, 0, std::nullopt, "09:58:00", 86'280},
        {"within the meeting", 10, 0, 1h, "10:30:00", 1'800},
        {"past midnight within the meeting", 23, 50, 30min, "00:10:00", 1'200},
        {"a few seconds past the meeting's end", 23, 50, 20min, "00:10:03", 1'203},
        {"past midnight, the length not known", 23, 50, std::nullopt, "00:10:00", 1'200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TranscriptClock clock(PinnedEnvironment::at(c.startHour, c.startMinute, 0), c.length);
        EXPECT_EQ(clock.secondsSinceStart(c.time), c.seconds);
    }
}

} // namespace
} // namespace sorabeni
