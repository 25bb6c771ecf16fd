/*
 * Checks the conversions between clock time points and seconds counted from 1970 or 2001, the
 * lookup of time zones, and calendar arithmetic inside a zone. Apart from the sub-second test,
 * each test walks a table and names the running case with SCOPED_TRACE. Expected instants are
 * written in UTC, so the gap between them and the wall clock is the zone's offset. Only the test
 * of the current zone changes shared state, the process's TZ variable, and it restores that after
 * each case.
 */
#include "platform/system/Dates.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

namespace platform::system {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using TimePoint = std::chrono::system_clock::time_point;

// Throws on an unknown identifier, so a misspelled zone in a table fails the test instead of
// dereferencing an empty optional.
TimeZone zone(const char* identifier) {
    const auto found = TimeZone::fromIdentifier(identifier);
    if (!found) throw std::invalid_argument(identifier);
    return *found;
}

// Gives the exact tick count, so comparing two texts is as strict as comparing the dates, and a
// missing date shows as "nullopt". A plain TimePoint converts to the optional parameter.
std::string text(const std::optional<TimePoint>& date) {
    if (!date) return "nullopt";
    return std::to_string(date->time_since_epoch().count());
}

TEST(Dates, IntervalsSinceBothEpochs) {
    // The fractions are halves and quarters, which a double holds exactly, so the way back can be
    // compared for equality. The last date lies a quarter second into the final second of 1969,
    // hence -0.75 and not -0.25.
    const struct {
        TimePoint date;
        double since1970;
        double sinceReference;
    } cases[] = {
        {sys_days{1970y / 1 / 1}, 0.0, -978'307'200.0},
        {kReferenceDate, 978'307'200.0, 0.0},
        {sys_days{2001y / 1 / 1}, 978'307'200.0, 0.0},
        {sys_days{2024y / 1 / 2} + 3h + 4min + 5s + 500ms, 1'704'164'645.5, 725'857'445.5},
        {sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 250ms, -0.75, -978'307'200.75},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.since1970);
        EXPECT_DOUBLE_EQ(timeIntervalSince1970(c.date), c.since1970);
        EXPECT_DOUBLE_EQ(timeIntervalSinceReferenceDate(c.date), c.sinceReference);
        EXPECT_EQ(dateFromTimeIntervalSince1970(c.since1970), c.date);
        EXPECT_EQ(dateFromTimeIntervalSinceReferenceDate(c.sinceReference), c.date);
    }
}

TEST(Dates, IntervalsKeepSubSecondPrecision) {
    const TimePoint date = sys_days{2024y / 1 / 2} + 3h + 4min + 5s + 123'456'789ns;
    // A double near 1.7 billion seconds has steps of about 238 ns, so the round trip cannot return
    // every nanosecond. A difference of up to 1,000 ticks, one microsecond, is accepted.
    const auto nearDate = [&](TimePoint back) { return std::abs((back - date).count()) <= 1'000; };
    EXPECT_TRUE(nearDate(dateFromTimeIntervalSince1970(timeIntervalSince1970(date))));
    EXPECT_TRUE(nearDate(dateFromTimeIntervalSinceReferenceDate(timeIntervalSinceReferenceDate(date))));
}

TEST(Dates, IntervalsOutsideTheRangeOfDatesThrow) {
    // Signed 64-bit nanoseconds reach about 9.2e9 seconds either side of 1970, so 1e11 is already
    // too far. NaN needs its own case because it compares false with both limits.
    const double cases[] = {std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            1e300,
                            1e11,
                            -1e11};
    for (const double seconds : cases) {
        SCOPED_TRACE(seconds);
        EXPECT_THROW((void)dateFromTimeIntervalSince1970(seconds), std::out_of_range);
        EXPECT_THROW((void)dateFromTimeIntervalSinceReferenceDate(seconds), std::out_of_range);
    }
}

TEST(TimeZone, FromIdentifierKnowsOnlyRealZones) {
    const struct {
        const char* identifier;
        bool known;
    } cases[] = {
        {"UTC", true}, {"Asia/Tokyo", true},       {"America/New_York", true}, {"GMT+09:00", true},
        {"", false},   {"Nowhere/Special", false}, {"Etc/Unknown", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        const auto found = TimeZone::fromIdentifier(c.identifier);
        // ASSERT stops the whole test at the first mismatch, so later cases do not run.
        ASSERT_EQ(found.has_value(), c.known);
        if (found) {
            EXPECT_EQ(found->identifier(), c.identifier);
        }
    }
}

// Sets TZ for its lifetime and puts back what was there.
class TzOverride {
public:
    // Copies the old value into a string, because setenv may invalidate the pointer that getenv
    // returned.
    explicit TzOverride(const char* value) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", value, 1);
    }
    // An unset TZ and an empty one mean different things, so a variable that was absent is removed
    // again rather than set to "".
    ~TzOverride() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
    }
    // A copy would restore the variable a second time, possibly over a newer override.
    TzOverride(const TzOverride&) = delete;
    TzOverride& operator=(const TzOverride&) = delete;

private:
    std::optional<std::string> old_;
};

TEST(TimeZone, CurrentFollowsTz) {
    // POSIX offsets count westward as positive: "JST-9" is nine hours east of Greenwich and gives
    // GMT+09:00, while "EST5" gives GMT-05:00. A leading colon is dropped, and an unknown name
    // falls back to UTC.
    const struct {
        const char* tz;
        const char* identifier;
    } cases[] = {
        {"Asia/Tokyo", "Asia/Tokyo"}, {":America/New_York", "America/New_York"},
        {"JST-9", "GMT+09:00"},       {"EST5", "GMT-05:00"},
        {"Nowhere/Special", "UTC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        // Must exist before current() is called. It is undone at the end of each round, so a zone
        // remembered from an earlier case would fail here.
        const TzOverride tz(c.tz);
        EXPECT_EQ(TimeZone::current().identifier(), c.identifier);
        EXPECT_EQ(Calendar::current().timeZone().identifier(), c.identifier);
    }
}

TEST(Calendar, ComponentsInAZone) {
    const TimePoint date = sys_days{2024y / 1 / 2} + 3h + 4min + 5s + 123'456'789ns;
    // The last component is the weekday, counted from Sunday as 1: 2 January 2024, a Tuesday,
    // gives 3. At 03:04 UTC New York is still on Monday the 1st at 22:04, so day and weekday both
    // change. The 1969 case needs rounding down, since truncating towards zero would give a
    // negative fraction.
    const struct {
        const char* zone;
        TimePoint date;
        DateComponents expected;
    } cases[] = {
        {"UTC", date, {2024, 1, 2, 3, 4, 5, 123'456'789, 3}},
        {"Asia/Tokyo", date, {2024, 1, 2, 12, 4, 5, 123'456'789, 3}},
        {"America/New_York", date, {2024, 1, 1, 22, 4, 5, 123'456'789, 2}},
        {"UTC",
         sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 500ms,
         {1969, 12, 31, 23, 59, 59, 500'000'000, 4}},
        {"America/New_York", sys_days{2024y / 7 / 4} + 16h, {2024, 7, 4, 12, 0, 0, 0, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        EXPECT_EQ(Calendar(zone(c.zone)).components(c.date), c.expected);
    }
}

TEST(Calendar, DateFromComponents) {
    // Fields out of range give no date instead of rolling over into the next unit. The skipped
    // 02:30 is read with the offset before the change, -05:00, giving 07:30 UTC, which clocks show
    // as 03:30. The repeated 01:30 takes the earlier offset, -04:00, giving 05:30 UTC. Year 3000
    // is a valid date but lies past 2262, where 64-bit nanoseconds end.
    const struct {
        const char* name;
        const char* zone;
        DateComponents components;
        std::optional<TimePoint> expected;
    } cases[] = {
        {"Tokyo afternoon", "Asia/Tokyo", {2025, 3, 1, 14, 5, 0, 0, 0}, sys_days{2025y / 3 / 1} + 5h + 5min},
        {"nanoseconds",
         "UTC",
         {2024, 1, 2, 3, 4, 5, 123'456'789, 0},
         sys_days{2024y / 1 / 2} + 3h + 4min + 5s + 123'456'789ns},
        {"weekday ignored", "UTC", {2024, 2, 29, 0, 0, 0, 0, 7}, sys_days{2024y / 2 / 29}},
        {"skipped wall time moves on",
         "America/New_York",
         {2024, 3, 10, 2, 30, 0, 0, 0},
         sys_days{2024y / 3 / 10} + 7h + 30min},
        {"repeated wall time takes the first",
         "America/New_York",
         {2024, 11, 3, 1, 30, 0, 0, 0},
         sys_days{2024y / 11 / 3} + 5h + 30min},
        {"month 13", "UTC", {2024, 13, 1, 0, 0, 0, 0, 0}, std::nullopt},
        {"month 0", "UTC", {2024, 0, 1, 0, 0, 0, 0, 0}, std::nullopt},
        {"30 February", "UTC", {2024, 2, 30, 0, 0, 0, 0, 0}, std::nullopt},
        {"29 February of a common year", "UTC", {2023, 2, 29, 0, 0, 0, 0, 0}, std::nullopt},
        {"day 0", "UTC", {2024, 1, 0, 0, 0, 0, 0, 0}, std::nullopt},
        {"hour 24", "UTC", {2024, 1, 1, 24, 0, 0, 0, 0}, std::nullopt},
        {"minute 60", "UTC", {2024, 1, 1, 0, 60, 0, 0, 0}, std::nullopt},
        {"second 60", "UTC", {2024, 1, 1, 0, 0, 60, 0, 0}, std::nullopt},
        {"a whole second of nanoseconds", "UTC", {2024, 1, 1, 0, 0, 0, 1'000'000'000, 0}, std::nullopt},
        {"beyond time_point", "UTC", {3000, 1, 1, 0, 0, 0, 0, 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text(Calendar(zone(c.zone)).date(c.components)), text(c.expected));
    }
}

TEST(Calendar, StartOfDay) {
    // The offset at the day's start can differ from the one at the given date: on 10 March New
    // York's noon is at -04:00, but its midnight was at -05:00, so the day began at 05:00 UTC.
    const struct {
        const char* zone;
        TimePoint date;
        TimePoint expected;
    } cases[] = {
        {"Asia/Tokyo", sys_days{2024y / 1 / 2} + 3h + 4min, sys_days{2024y / 1 / 1} + 15h},
        {"UTC", sys_days{2024y / 1 / 2}, sys_days{2024y / 1 / 2}},
        {"America/New_York", sys_days{2024y / 3 / 10} + 16h, sys_days{2024y / 3 / 10} + 5h},
        // Midnight was skipped that day; the day began at 01:00 (-02:00).
        {"America/Sao_Paulo", sys_days{2018y / 11 / 4} + 15h, sys_days{2018y / 11 / 4} + 3h},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        EXPECT_EQ(text(Calendar(zone(c.zone)).startOfDay(c.date)), text(c.expected));
    }
}

TEST(Calendar, AddingDaysKeepsTheWallClockAcrossDaylightSaving) {
    // Noon in New York is 17:00 UTC on 9 March and 16:00 UTC a day later, so adding 24 hours would
    // miss it. The smallest int64_t checks that huge counts are refused without overflowing on the
    // way.
    const struct {
        const char* name;
        const char* zone;
        TimePoint date;
        int64_t days;
        std::optional<TimePoint> expected;
    } cases[] = {
        {"spring forward: 23 hours", "America/New_York", sys_days{2024y / 3 / 9} + 17h, 1,
         sys_days{2024y / 3 / 10} + 16h},
        {"fall back: 25 hours", "America/New_York", sys_days{2024y / 11 / 2} + 16h, 1,
         sys_days{2024y / 11 / 3} + 17h},
        {"backwards", "America/New_York", sys_days{2024y / 3 / 10} + 16h, -1, sys_days{2024y / 3 / 9} + 17h},
        {"into the skipped hour", "America/New_York", sys_days{2024y / 3 / 9} + 7h + 30min, 1,
         sys_days{2024y / 3 / 10} + 7h + 30min},
        {"keeps nanoseconds", "UTC", sys_days{2024y / 1 / 31} + 123'456'789ns, 30,
         sys_days{2024y / 3 / 1} + 123'456'789ns},
        {"beyond time_point", "UTC", sys_days{2024y / 1 / 1}, 1'000'000, std::nullopt},
        {"far beyond time_point", "UTC", sys_days{2024y / 1 / 1}, std::numeric_limits<int64_t>::min(),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text(Calendar(zone(c.zone)).dateByAddingDays(c.days, c.date)), text(c.expected));
    }
}

TEST(Calendar, DaysBetweenCountsWholeCalendarDays) {
    // A day is complete once the wall clock shows the same time again, not after 24 hours. From
    // noon on 9 March to noon on the 10th is 23 hours yet counts as 1, and as -1 in reverse, where
    // dividing by 24 hours would give 0.
    const struct {
        const char* name;
        const char* zone;
        TimePoint from;
        TimePoint to;
        int64_t days;
    } cases[] = {
        {"same instant", "UTC", sys_days{2024y / 1 / 1}, sys_days{2024y / 1 / 1}, 0},
        {"a leap year", "UTC", sys_days{2024y / 1 / 1}, sys_days{2024y / 12 / 31}, 365},
        {"a minute short of a day", "UTC", sys_days{2024y / 1 / 1}, sys_days{2024y / 1 / 2} - 1min, 0},
        {"23-hour day", "America/New_York", sys_days{2024y / 3 / 9} + 17h, sys_days{2024y / 3 / 10} + 16h, 1},
        {"a minute short of a 23-hour day", "America/New_York", sys_days{2024y / 3 / 9} + 17h,
         sys_days{2024y / 3 / 10} + 15h + 59min, 0},
        {"backwards", "America/New_York", sys_days{2024y / 3 / 10} + 16h, sys_days{2024y / 3 / 9} + 17h, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Calendar(zone(c.zone)).daysBetween(c.from, c.to), c.days);
    }
}

} // namespace
} // namespace platform::system
