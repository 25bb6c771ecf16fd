/*
 * Writes a time_point as a fixed-layout UTC text and reads such texts back. Writing splits the
 * nanoseconds since 1970 into days, time of day and fraction, flooring at each step, then pads the
 * fields. Reading takes a Reader once over the text, with its position carried from step to step,
 * and only then checks that the fields name a real date and time. The result is computed in
 * integers, and text that does not fit gives nullopt rather than an exception.
 */
#include "platform/system/DateISO8601Formatter.hpp"

#include <cstdint>
#include <limits>

namespace platform::system {
namespace {

using Clock = std::chrono::system_clock;
using Nanos = std::chrono::nanoseconds;

// The width is a minimum and counts digits only, with the sign in front: -5 at width 4 becomes
// "-0005", and a value with more digits is written whole.
void appendPadded(std::string& out, int64_t value, int width) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    if (value < 0) out += '-';
    if (std::ssize(digits) < width) out.append(static_cast<size_t>(width - std::ssize(digits)), '0');
    out += digits;
}

// Reads the text left to right; every step fails without moving on a mismatch.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Takes exactly `width` digits and no sign. On failure `value` may hold a partial number:
    // "24-01" at width 4 stops at the dash with 24 in it, so callers must not use it then.
    bool number(int width, int& value) {
        // Checked before the loop, which indexes the text without a bounds test of its own.
        if (std::ssize(text_) - position_ < width) return false;
        value = 0;
        for (int i = 0; i < width; ++i) {
            const char c = text_[static_cast<size_t>(position_ + i)];
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        position_ += width;
        return true;
    }

    bool literal(char c) {
        if (position_ >= std::ssize(text_) || text_[static_cast<size_t>(position_)] != c) return false;
        ++position_;
        return true;
    }

    // One digit or more after the point; digits past the ninth are read and dropped.
    bool fraction(int64_t& nanos) {
        nanos = 0;
        int digits = 0;
        while (position_ < std::ssize(text_)) {
            const char c = text_[static_cast<size_t>(position_)];
            if (c < '0' || c > '9') break;
            // Stopping at nine digits keeps nanos below one second, so a fraction of any length
            // cannot overflow it.
            if (digits < 9) nanos = nanos * 10 + (c - '0');
            ++digits;
            ++position_;
        }
        // Scales a short fraction up to nanoseconds: "5" is read as 5 and multiplied by ten eight
        // times, giving 500'000'000.
        for (int i = digits; i < 9; ++i) nanos *= 10;
        return digits > 0;
    }

    [[nodiscard]] bool atEnd() const { return position_ == std::ssize(text_); }

private:
    std::string_view text_;
    int64_t position_ = 0;
};

// Offset east of UTC in minutes.
bool readZone(Reader& reader, int& offsetMinutes) {
    if (reader.literal('Z')) {
        offsetMinutes = 0;
        return true;
    }
    int sign = 0;
    if (reader.literal('+'))
        sign = 1;
    else if (reader.literal('-'))
        sign = -1;
    else
        return false;
    int hours = 0;
    int minutes = 0;
    if (!reader.number(2, hours) || !reader.literal(':') || !reader.number(2, minutes)) return false;
    if (hours > 23 || minutes > 59) return false;
    // The sign covers hours and minutes together: "-05:30" gives -(5 * 60 + 30) = -330, not -270.
    offsetMinutes = sign * (hours * 60 + minutes);
    return true;
}

} // namespace

std::string ISO8601DateFormatter::string(Clock::time_point date) const {
    const auto sinceEpoch = std::chrono::duration_cast<Nanos>(date.time_since_epoch());
    // Floor, not truncation, keeps the parts non-negative before 1970: one nanosecond before the
    // epoch gives second -1 and day -1, so the time of day is 23:59:59 on 1969-12-31.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    const auto days = std::chrono::floor<std::chrono::days>(seconds);
    const std::chrono::year_month_day ymd{std::chrono::sys_days(days)};
    const std::chrono::hh_mm_ss time{seconds - days};

    std::string out;
    // The length of the longer form with a four-digit year, "2024-01-02T03:04:05.123Z".
    out.reserve(24);
    appendPadded(out, static_cast<int>(ymd.year()), 4);
    out += '-';
    appendPadded(out, static_cast<unsigned>(ymd.month()), 2);
    out += '-';
    appendPadded(out, static_cast<unsigned>(ymd.day()), 2);
    out += 'T';
    appendPadded(out, time.hours().count(), 2);
    out += ':';
    appendPadded(out, time.minutes().count(), 2);
    out += ':';
    appendPadded(out, time.seconds().count(), 2);
    if (fractionalSeconds_ == FractionalSeconds::with) {
        out += '.';
        appendPadded(out, std::chrono::floor<std::chrono::milliseconds>(sinceEpoch - seconds).count(), 3);
    }
    out += 'Z';
    return out;
}

std::optional<Clock::time_point> ISO8601DateFormatter::date(std::string_view text) const {
    Reader reader(text);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, offsetMinutes = 0;
    int64_t nanos = 0;
    // The && chain is the grammar: it runs left to right and stops at the first mismatch, so the
    // order of the operands is the order of the text.
    const bool dateTime = reader.number(4, year) && reader.literal('-') && reader.number(2, month) &&
                          reader.literal('-') && reader.number(2, day) && reader.literal('T') &&
                          reader.number(2, hour) && reader.literal(':') && reader.number(2, minute) &&
                          reader.literal(':') && reader.number(2, second);
    if (!dateTime) return std::nullopt;
    const bool hasFraction = reader.literal('.');
    // Compares both ways, so a missing fraction is refused just as an unwanted one is.
    if (hasFraction != (fractionalSeconds_ == FractionalSeconds::with)) return std::nullopt;
    if (hasFraction && !reader.fraction(nanos)) return std::nullopt;
    if (!readZone(reader, offsetMinutes) || !reader.atEnd()) return std::nullopt;

    const std::chrono::year_month_day ymd{std::chrono::year(year),
                                          std::chrono::month(static_cast<unsigned>(month)),
                                          std::chrono::day(static_cast<unsigned>(day))};
    // ok() rejects month 0, month 13 and 30 February; the time fields need their own bounds
    // because number() accepts any two digits. Leap second 60 is refused.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;

    // Years 0000-9999 fit in seconds; only some of them fit a time_point of nanoseconds.
    const int64_t seconds = std::chrono::sys_days(ymd).time_since_epoch().count() * 86'400 + hour * 3'600 +
                            minute * 60 + second - offsetMinutes * 60;
    // Whole seconds in the 64-bit range, 9'223'372'036, less one. The spare second leaves room to
    // add up to 999'999'999 nanoseconds after the multiplication without overflow.
    constexpr int64_t kLimit = std::numeric_limits<Nanos::rep>::max() / 1'000'000'000 - 1;
    if (seconds > kLimit || seconds < -kLimit) return std::nullopt;
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(Nanos(seconds * 1'000'000'000 + nanos)));
}

} // namespace platform::system
