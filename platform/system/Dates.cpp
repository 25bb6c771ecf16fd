/*
 * Converts time_points to and from seconds or milliseconds since an epoch, and does calendar
 * arithmetic in a time zone through ICU. Each calendar operation builds its own ICU calendar, sets
 * an instant or fields on it and reads the answer, so concurrent calls share no calendar state.
 * ICU counts in milliseconds held as doubles; nanoseconds below a millisecond are split off
 * beforehand and added back where the result keeps them. Conversions back to a time_point pass
 * through fromNanos, which holds the range check.
 */
#include "platform/system/Dates.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <unicode/gregocal.h>
#include <unicode/timezone.h>
#include <unicode/ucal.h>
#include <unicode/unistr.h>

namespace platform::system {
namespace {

using Clock = std::chrono::system_clock;
using Nanos = std::chrono::nanoseconds;

constexpr int64_t kNanosPerMilli = 1'000'000;
constexpr int64_t kNanosPerSecond = 1'000'000'000;
// 11'323 days of 86'400 seconds, from 1970-01-01 to 2001-01-01; the same count as kReferenceDate
// in the header, so the two must agree.
constexpr int64_t kReferenceDateSince1970 = 978'307'200;

// Nanoseconds as a long double when they fit a time_point; the 64-bit significand of long
// double keeps every tick exact.
std::optional<Clock::time_point> fromNanos(long double nanos) {
    // Rounds to the nearest nanosecond, halves away from zero, before the range check, so the
    // value checked is the value converted.
    const long double rounded = std::round(nanos);
    constexpr auto low = static_cast<long double>(std::numeric_limits<Nanos::rep>::min());
    constexpr auto high = static_cast<long double>(std::numeric_limits<Nanos::rep>::max());
    if (!(rounded >= low && rounded <= high)) return std::nullopt; // also NaN
    // The cast is reached only after the range check, because converting an out-of-range floating
    // value to an integer is undefined.
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(Nanos(static_cast<int64_t>(rounded))));
}

double secondsSince(Clock::time_point date, int64_t epochSince1970) {
    const auto sinceEpoch = std::chrono::duration_cast<Nanos>(date.time_since_epoch());
    // Floor makes the rest lie between zero and one second even before 1970: -0.25 s splits into
    // -1 whole second and 750'000'000 ns, which add up to -0.25 again.
    const auto whole = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    const auto rest = sinceEpoch - whole;
    // Whole seconds and the rest apart, so that the subtraction cannot overflow and loses nothing.
    return static_cast<double>(whole.count() - epochSince1970) +
           static_cast<double>(rest.count()) / static_cast<double>(kNanosPerSecond);
}

// Adds the epoch in long double before scaling, so the large offset does not cost digits a double
// would lose. NaN, infinities and distant instants all come back empty from fromNanos and become
// the exception.
Clock::time_point dateFromSeconds(double seconds, int64_t epochSince1970) {
    const auto date =
        fromNanos((static_cast<long double>(seconds) + static_cast<long double>(epochSince1970)) *
                  static_cast<long double>(kNanosPerSecond));
    if (!date) throw std::out_of_range("time interval out of the range of dates: " + std::to_string(seconds));
    return *date;
}

std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The caller owns the zone. For an identifier it does not know, ICU returns a zone with a special
// unknown ID instead of failing, so results for unchecked identifiers need isUnknown().
std::unique_ptr<icu::TimeZone> makeIcuZone(std::string_view identifier) {
    return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(
        icu::StringPiece(identifier.data(), static_cast<int32_t>(identifier.size())))));
}

bool isUnknown(const icu::TimeZone& zone) {
    icu::UnicodeString id;
    zone.getID(id);
    return id == icu::UnicodeString(UCAL_UNKNOWN_ZONE_ID);
}

// "GMT+09:00" for +9 h: a fixed-offset identifier ICU and the C library both understand.
std::string fixedOffsetIdentifier(int32_t offsetMillis) {
    // Takes the size without the sign and drops seconds below a minute: -19'800'000 ms is 330
    // minutes, written "GMT-05:30".
    const int32_t minutes = std::abs(offsetMillis) / 60'000;
    std::string id = offsetMillis < 0 ? "GMT-" : "GMT+";
    const int32_t hh = minutes / 60;
    const int32_t mm = minutes % 60;
    id += static_cast<char>('0' + hh / 10);
    id += static_cast<char>('0' + hh % 10);
    id += ':';
    id += static_cast<char>('0' + mm / 10);
    id += static_cast<char>('0' + mm % 10);
    return id;
}

std::unique_ptr<icu::GregorianCalendar> makeCalendar(const TimeZone& zone) {
    auto icuZone = makeIcuZone(zone.identifier());
    UErrorCode status = U_ZERO_ERROR;
    auto calendar =
        std::make_unique<icu::GregorianCalendar>(icuZone.release(), icu::Locale::getRoot(), status);
    if (U_FAILURE(status))
        throw std::runtime_error(std::string("cannot create a calendar: ") + u_errorName(status));
    // The earlier instant of a repeated wall time, so that times written in the first pass of
    // the hour keep their order.
    calendar->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
    return calendar;
}

void setTime(icu::Calendar& calendar, Clock::time_point date) {
    UErrorCode status = U_ZERO_ERROR;
    // toMillis drops whatever lies below a millisecond, so callers that need it must carry it
    // separately with subMillisecondNanos.
    calendar.setTime(detail::toMillis(date), status);
    if (U_FAILURE(status))
        throw std::runtime_error(std::string("cannot set a calendar's time: ") + u_errorName(status));
}

std::optional<Clock::time_point> timeOf(icu::Calendar& calendar, int64_t extraNanos) {
    UErrorCode status = U_ZERO_ERROR;
    // ICU resolves fields changed by set() here, not when they are set, so the options for skipped
    // and repeated wall times must be in place before this call.
    const double millis = calendar.getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return detail::fromMillis(millis, extraNanos);
}

} // namespace

namespace detail {

double toMillis(Clock::time_point date) {
    // Must floor just as subMillisecondNanos does, since the two are halves of one value: 1 ns
    // before 1970 gives -1 ms and 999'999 ns, and fromMillis rebuilds -1'000'000 + 999'999 = -1
    // ns.
    const auto millis = std::chrono::floor<std::chrono::milliseconds>(date.time_since_epoch());
    return static_cast<double>(millis.count());
}

// Between 0 and 999'999, also for dates before 1970.
int64_t subMillisecondNanos(Clock::time_point date) {
    const auto sinceEpoch = std::chrono::duration_cast<Nanos>(date.time_since_epoch());
    return (sinceEpoch - std::chrono::floor<std::chrono::milliseconds>(sinceEpoch)).count();
}

std::optional<Clock::time_point> fromMillis(double millis, int64_t extraNanos) {
    if (!std::isfinite(millis)) return std::nullopt;
    return fromNanos(static_cast<long double>(millis) * static_cast<long double>(kNanosPerMilli) +
                     static_cast<long double>(extraNanos));
}

} // namespace detail

double timeIntervalSinceReferenceDate(Clock::time_point date) {
    return secondsSince(date, kReferenceDateSince1970);
}

double timeIntervalSince1970(Clock::time_point date) {
    return secondsSince(date, 0);
}

Clock::time_point dateFromTimeIntervalSinceReferenceDate(double seconds) {
    return dateFromSeconds(seconds, kReferenceDateSince1970);
}

Clock::time_point dateFromTimeIntervalSince1970(double seconds) {
    return dateFromSeconds(seconds, 0);
}

TimeZone TimeZone::current() {
    // ICU caches the host lookup in unguarded statics.
    static std::mutex hostLookup;
    std::unique_ptr<icu::TimeZone> host;
    {
        // Held only for the detection; the zone it returns belongs to this call, and the rest
        // works on that object unlocked.
        const std::scoped_lock lock(hostLookup);
        host.reset(icu::TimeZone::detectHostTimeZone());
    }
    icu::UnicodeString id;
    host->getID(id);
    // A TimeZone keeps only its identifier, and calendars recreate the ICU zone from it later.
    // Looking the ID up again shows whether that will work before the ID is stored.
    const auto known = makeIcuZone(toUtf8(id));
    if (!isUnknown(*known)) return TimeZone(toUtf8(id));
    // The raw offset leaves out daylight saving, so the fallback zone has one offset all year.
    if (host->getRawOffset() != 0) return TimeZone(fixedOffsetIdentifier(host->getRawOffset()));
    return utc();
}

TimeZone TimeZone::utc() {
    return TimeZone("UTC");
}

std::optional<TimeZone> TimeZone::fromIdentifier(std::string_view identifier) {
    if (identifier.empty()) return std::nullopt;
    const auto zone = makeIcuZone(identifier);
    if (isUnknown(*zone)) return std::nullopt;
    // Stores the ID as ICU reports it, which normalizes custom offsets: "GMT+9" becomes
    // "GMT+09:00". Equality compares identifiers, so both spellings then give equal zones.
    icu::UnicodeString id;
    zone->getID(id);
    return TimeZone(toUtf8(id));
}

Calendar Calendar::current() {
    return Calendar(TimeZone::current());
}

DateComponents Calendar::components(Clock::time_point date) const {
    const auto calendar = makeCalendar(timeZone_);
    setTime(*calendar, date);
    UErrorCode status = U_ZERO_ERROR;
    // All reads share one status. ICU calls do nothing once it holds a failure, so a single check
    // after the last field is enough.
    const auto field = [&](UCalendarDateFields f) { return static_cast<int>(calendar->get(f, status)); };
    // ICU months start at 0, hence the + 1. The nanosecond field joins two sources: 123 ms from
    // ICU and 456'789 ns from the date itself give 123'456'789.
    DateComponents out{
        .year = field(UCAL_EXTENDED_YEAR),
        .month = field(UCAL_MONTH) + 1,
        .day = field(UCAL_DATE),
        .hour = field(UCAL_HOUR_OF_DAY),
        .minute = field(UCAL_MINUTE),
        .second = field(UCAL_SECOND),
        .nanosecond = field(UCAL_MILLISECOND) * static_cast<int>(kNanosPerMilli) +
                      static_cast<int>(detail::subMillisecondNanos(date)),
        .weekday = field(UCAL_DAY_OF_WEEK),
    };
    if (U_FAILURE(status))
        throw std::runtime_error(std::string("cannot read a calendar: ") + u_errorName(status));
    return out;
}

std::optional<Clock::time_point> Calendar::date(const DateComponents& c) const {
    // These bounds come first because the lines below rely on them: the year must fit
    // std::chrono::year, and month and day must be positive before they are cast to unsigned.
    const bool fieldsInRange = c.year >= -32767 && c.year <= 32767 && c.month >= 1 && c.month <= 12 &&
                               c.day >= 1 && c.hour >= 0 && c.hour <= 23 && c.minute >= 0 && c.minute <= 59 &&
                               c.second >= 0 && c.second <= 59 && c.nanosecond >= 0 &&
                               c.nanosecond < kNanosPerSecond;
    if (!fieldsInRange) return std::nullopt;
    const std::chrono::year_month_day_last last{
        std::chrono::year(c.year) / std::chrono::month(static_cast<unsigned>(c.month)) / std::chrono::last};
    // ICU calendars are lenient by default and would turn 30 February into a day in March, so the
    // length of the month is checked here.
    if (static_cast<unsigned>(c.day) > static_cast<unsigned>(last.day())) return std::nullopt;
    const auto calendar = makeCalendar(timeZone_);
    // A new ICU calendar holds the current time; without clearing, its fields could mix with the
    // ones set below.
    calendar->clear();
    calendar->set(UCAL_EXTENDED_YEAR, c.year);
    calendar->set(UCAL_MONTH, c.month - 1);
    calendar->set(UCAL_DATE, c.day);
    calendar->set(UCAL_HOUR_OF_DAY, c.hour);
    calendar->set(UCAL_MINUTE, c.minute);
    calendar->set(UCAL_SECOND, c.second);
    // Milliseconds go through ICU and the remainder is added afterwards: 123'456'789 ns splits
    // into 123 ms here and 456'789 ns in the return.
    calendar->set(UCAL_MILLISECOND, static_cast<int32_t>(c.nanosecond / kNanosPerMilli));
    return timeOf(*calendar, c.nanosecond % kNanosPerMilli);
}

Clock::time_point Calendar::startOfDay(Clock::time_point date) const {
    const auto calendar = makeCalendar(timeZone_);
    setTime(*calendar, date);
    // Picks the first valid time after a gap instead of moving on by its size: with a gap from
    // 23:30 to 00:30, midnight becomes 00:30, not 01:00. A repeated midnight takes its first pass
    // through the option set in makeCalendar.
    calendar->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
    calendar->set(UCAL_HOUR_OF_DAY, 0);
    calendar->set(UCAL_MINUTE, 0);
    calendar->set(UCAL_SECOND, 0);
    calendar->set(UCAL_MILLISECOND, 0);
    // Only the first day a time_point can hold may begin before its range.
    return timeOf(*calendar, 0).value_or(Clock::time_point::min());
}

std::optional<Clock::time_point> Calendar::dateByAddingDays(int64_t days, Clock::time_point date) const {
    // A time_point spans fewer than 300 years; anything further is out of range anyway.
    constexpr int64_t kMaxDays = 300 * 366;
    // Also makes the cast to int32_t below lossless, as the bound is 109'800 days.
    if (days > kMaxDays || days < -kMaxDays) return std::nullopt;
    const auto calendar = makeCalendar(timeZone_);
    setTime(*calendar, date);
    UErrorCode status = U_ZERO_ERROR;
    calendar->add(UCAL_DATE, static_cast<int32_t>(days), status);
    if (U_FAILURE(status)) return std::nullopt;
    // Moving by days leaves the part below a millisecond unchanged, so it is taken from the
    // original date.
    return timeOf(*calendar, detail::subMillisecondNanos(date));
}

int64_t Calendar::daysBetween(Clock::time_point from, Clock::time_point to) const {
    const auto calendar = makeCalendar(timeZone_);
    setTime(*calendar, from);
    UErrorCode status = U_ZERO_ERROR;
    // Counts completed days, not midnights passed: 1 March 12:00 to 3 March 11:00 is 1. The call
    // also moves the calendar toward `to`, which affects only this function's own object.
    const int32_t days = calendar->fieldDifference(detail::toMillis(to), UCAL_DATE, status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("cannot count days: ") + u_errorName(status));
    return days;
}

} // namespace platform::system
