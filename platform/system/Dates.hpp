#pragma once

// Dates are std::chrono::system_clock::time_point everywhere. This file holds the two epochs that
// callers log and store, time zones, and Gregorian calendar arithmetic in a zone.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::system {

// 2001-01-01T00:00:00Z, the zero of the absolute-time clock.
inline constexpr std::chrono::sys_seconds kReferenceDate{std::chrono::seconds{978'307'200}};

// Seconds from kReferenceDate (or from 1970-01-01T00:00:00Z) to `date`, with sub-second precision.
[[nodiscard]] double timeIntervalSinceReferenceDate(std::chrono::system_clock::time_point date);
[[nodiscard]] double timeIntervalSince1970(std::chrono::system_clock::time_point date);

// The inverses, rounded to the nearest clock tick. Throw std::out_of_range for NaN, infinities
// and instants a time_point cannot hold (about 292 years either side of 1970).
[[nodiscard]] std::chrono::system_clock::time_point dateFromTimeIntervalSinceReferenceDate(double seconds);
[[nodiscard]] std::chrono::system_clock::time_point dateFromTimeIntervalSince1970(double seconds);

// A time zone known by its identifier ("UTC", "Asia/Tokyo", "GMT+09:00").
class TimeZone {
public:
    // The system zone: TZ when set, else /etc/localtime, looked up anew at each call. A TZ that
    // names no known zone gives its fixed offset ("JST-9" -> "GMT+09:00"), or UTC without one,
    // as the C library reads it.
    [[nodiscard]] static TimeZone current();
    [[nodiscard]] static TimeZone utc();
    // nullopt when the identifier names no zone.
    [[nodiscard]] static std::optional<TimeZone> fromIdentifier(std::string_view identifier);

    [[nodiscard]] const std::string& identifier() const noexcept { return identifier_; }
    bool operator==(const TimeZone&) const = default;

private:
    explicit TimeZone(std::string identifier) : identifier_(std::move(identifier)) {}
    std::string identifier_;
};

// Gregorian fields of an instant in a zone.
struct DateComponents {
    int year = 1970;
    int month = 1; // 1...12
    int day = 1;   // 1...31
    int hour = 0;  // 0...23
    int minute = 0;
    int second = 0;
    int nanosecond = 0;
    int weekday = 0; // 1 = Sunday ... 7 = Saturday; ignored when building a date
    bool operator==(const DateComponents&) const = default;
};

// The Gregorian calendar in one time zone. Copyable; every member may be called from several
// threads at once.
class Calendar {
public:
    explicit Calendar(TimeZone timeZone) : timeZone_(std::move(timeZone)) {}
    // The calendar of the system zone (TimeZone::current()).
    [[nodiscard]] static Calendar current();

    [[nodiscard]] const TimeZone& timeZone() const noexcept { return timeZone_; }

    [[nodiscard]] DateComponents components(std::chrono::system_clock::time_point date) const;
    // nullopt when a field is outside its range (month 13, 30 February, hour 24) or the instant
    // lies outside time_point. A wall time skipped by a daylight-saving change moves on by the
    // size of the gap (02:30 becomes 03:30); a repeated one takes its first occurrence.
    [[nodiscard]] std::optional<std::chrono::system_clock::time_point>
    date(const DateComponents& components) const;
    // The first instant of the day of `date`; 01:00 on days whose midnight is skipped.
    [[nodiscard]] std::chrono::system_clock::time_point
    startOfDay(std::chrono::system_clock::time_point date) const;
    // Calendar days: the wall-clock time stays across daylight-saving changes, so a day may be
    // 23 or 25 hours long. nullopt when the result lies outside time_point.
    [[nodiscard]] std::optional<std::chrono::system_clock::time_point>
    dateByAddingDays(int64_t days, std::chrono::system_clock::time_point date) const;
    // Whole calendar days from `from` to `to` on the wall clock, truncated toward zero (negative
    // when `to` is earlier). Resolution one millisecond.
    [[nodiscard]] int64_t daysBetween(std::chrono::system_clock::time_point from,
                                      std::chrono::system_clock::time_point to) const;

private:
    TimeZone timeZone_;
};

namespace detail {
// Conversions to and from the millisecond doubles of the ICU-backed files of this folder.
// toMillis floors, so formatted fractions truncate; fromMillis adds the sub-millisecond rest and
// gives nullopt outside time_point.
[[nodiscard]] double toMillis(std::chrono::system_clock::time_point date);
[[nodiscard]] int64_t subMillisecondNanos(std::chrono::system_clock::time_point date);
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> fromMillis(double millis,
                                                                              int64_t extraNanos = 0);
} // namespace detail

} // namespace platform::system
