/*
 * Checks the formatter by tables of cases in both directions, then by writing and reading back the
 * same instant, and last against the reference-date functions of Dates.hpp. The loops put a trace
 * around each case so that a failure tells which row it came from. Parsed results are compared as
 * strings made by text(), which gives a missing date a form of its own.
 */
#include "platform/system/DateISO8601Formatter.hpp"

#include <gtest/gtest.h>

#include "platform/system/Dates.hpp"

namespace platform::system {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using TimePoint = std::chrono::system_clock::time_point;
using Fraction = ISO8601DateFormatter::FractionalSeconds;

// Makes an optional date comparable and readable in failure messages. A present date becomes its
// tick count, which can never equal "nullopt", so a wrongly accepted or refused text shows up as a
// mismatch.
std::string text(const std::optional<TimePoint>& date) {
    if (!date) return "nullopt";
    return std::to_string(date->time_since_epoch().count());
}

// Covers truncation and instants before 1970. 999 ms is dropped rather than rounded up to second
// 06, and 500 ms before the epoch must come out as 23:59:59.500 of the previous day, not as a
// negative fraction.
TEST(ISO8601DateFormatter, FormatsUtcWithZ) {
    const struct {
        Fraction fraction;
        // The tables add nanoseconds to dates and convert the sum implicitly, which compiles only
        // where the system clock ticks in nanoseconds or finer.
        TimePoint date;
        const char* expected;
    } cases[] = {
        {Fraction::without, sys_days{2024y / 1 / 2} + 3h + 4min + 5s, "2024-01-02T03:04:05Z"},
        {Fraction::without, sys_days{2024y / 1 / 2} + 3h + 4min + 5s + 999ms, "2024-01-02T03:04:05Z"},
        {Fraction::with, sys_days{2024y / 1 / 2} + 3h + 4min + 5s + 123'999'999ns,
         "2024-01-02T03:04:05.123Z"},
        {Fraction::with, sys_days{2024y / 1 / 2}, "2024-01-02T00:00:00.000Z"},
        {Fraction::with, sys_days{1970y / 1 / 1} - 500ms, "1969-12-31T23:59:59.500Z"},
        {Fraction::without, sys_days{1970y / 1 / 1} - 1ns, "1969-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(ISO8601DateFormatter(c.fraction).string(c.date), c.expected);
    }
}

TEST(ISO8601DateFormatter, ParsesOnlyItsOwnForm) {
    // The one instant behind the accepted rows. The offset rows reach it by subtraction: 12:04:05
    // less 9 h is 03:04:05, and 21:34:05 on 1 January plus 5 h 30 min is 03:04:05 on 2 January.
    const TimePoint base = sys_days{2024y / 1 / 2} + 3h + 4min + 5s;
    const struct {
        const char* name;
        Fraction fraction;
        const char* text;
        std::optional<TimePoint> expected;
    } cases[] = {
        {"utc", Fraction::without, "2024-01-02T03:04:05Z", base},
        {"east offset", Fraction::without, "2024-01-02T12:04:05+09:00", base},
        {"west offset", Fraction::without, "2024-01-01T21:34:05-05:30", base},
        {"zero offset", Fraction::without, "2024-01-02T03:04:05+00:00", base},
        {"milliseconds", Fraction::with, "2024-01-02T03:04:05.123Z", base + 123ms},
        {"one digit", Fraction::with, "2024-01-02T03:04:05.5Z", base + 500ms},
        {"past nanoseconds", Fraction::with, "2024-01-02T03:04:05.1234567891Z", base + 123'456'789ns},
        {"fraction and offset", Fraction::with, "2024-01-02T12:04:05.250+09:00", base + 250ms},
        // JSON readers of ISO 8601 dates use the form without fractions and refuse them.
        {"fraction without the option", Fraction::without, "2024-01-02T03:04:05.123Z", std::nullopt},
        {"no fraction with the option", Fraction::with, "2024-01-02T03:04:05Z", std::nullopt},
        {"empty fraction", Fraction::with, "2024-01-02T03:04:05.Z", std::nullopt},
        {"no zone", Fraction::without, "2024-01-02T03:04:05", std::nullopt},
        {"space for T", Fraction::without, "2024-01-02 03:04:05Z", std::nullopt},
        {"lower-case z", Fraction::without, "2024-01-02T03:04:05z", std::nullopt},
        {"offset without colon", Fraction::without, "2024-01-02T03:04:05+0900", std::nullopt},
        {"offset hour 24", Fraction::without, "2024-01-02T03:04:05+24:00", std::nullopt},
        {"trailing text", Fraction::without, "2024-01-02T03:04:05Z ", std::nullopt},
        {"short year", Fraction::without, "24-01-02T03:04:05Z", std::nullopt},
        {"month 13", Fraction::without, "2024-13-02T03:04:05Z", std::nullopt},
        {"30 February", Fraction::without, "2024-02-30T03:04:05Z", std::nullopt},
        {"hour 24", Fraction::without, "2024-01-02T24:00:00Z", std::nullopt},
        {"second 60", Fraction::without, "2024-01-02T03:04:60Z", std::nullopt},
        {"beyond time_point", Fraction::without, "9999-12-31T23:59:59Z", std::nullopt},
        {"empty", Fraction::without, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides go through text(), so accepted and refused rows share one check.
        EXPECT_EQ(text(ISO8601DateFormatter(c.fraction).date(c.text)), text(c.expected));
    }
}

// Each date must be exact in its form, whole seconds without fractions and whole milliseconds with
// them, or the truncation in writing would break the comparison. The 1969 row lies 999 ms before
// the epoch and tests flooring on the way out and a negative second count on the way back.
TEST(ISO8601DateFormatter, RoundTrips) {
    const struct {
        Fraction fraction;
        TimePoint date;
    } cases[] = {
        {Fraction::without, sys_days{2025y / 3 / 1} + 14h + 5min},
        {Fraction::with, sys_days{2025y / 3 / 1} + 14h + 5min + 7s + 89ms},
        {Fraction::with, sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 1ms},
    };
    for (const auto& c : cases) {
        const ISO8601DateFormatter formatter(c.fraction);
        // Shows the written text, so a failure reveals whether writing or reading went wrong.
        SCOPED_TRACE(formatter.string(c.date));
        EXPECT_EQ(text(formatter.date(formatter.string(c.date))), text(c.date));
    }
}

TEST(ISO8601DateFormatter, ReferenceDateIsTheStartOf2001) {
    const ISO8601DateFormatter formatter;
    EXPECT_EQ(formatter.string(dateFromTimeIntervalSinceReferenceDate(0.0)), "2001-01-01T00:00:00Z");
    // Exact equality with a double is sound here: the whole seconds cancel to zero and there is no
    // fraction to round.
    EXPECT_EQ(timeIntervalSinceReferenceDate(*formatter.date("2001-01-01T00:00:00Z")), 0.0);
}

} // namespace
} // namespace platform::system
