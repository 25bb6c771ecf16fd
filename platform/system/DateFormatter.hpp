#pragma once

// Dates as text by a Unicode date pattern ("yyyyMMdd_HHmm", "HH:mm:ss.SSS", "yyyy-MM-dd'T'HH"), in a
// locale and a time zone.

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/system/Dates.hpp"

namespace platform::system {

// A pattern that cannot be used: an unquoted letter that is no date field ("yyyy-MM-ddTHH").
class DateFormatError : public std::runtime_error {
public:
    explicit DateFormatError(std::string pattern);
    [[nodiscard]] const std::string& pattern() const noexcept { return pattern_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    std::string pattern_;
};

// Formats and parses with one pattern. Text in quotes is literal (an unterminated quote runs to the
// end of the pattern); '' is one quote. Parsing is strict: the whole text must match and every
// field must be in range; fields the pattern lacks come from 1970-01-01 00:00:00 in the zone.
// Every member may be called from several threads at once. A moved-from formatter may only be
// destroyed or assigned to.
class DateFormatter {
public:
    // The current locale (LC_ALL, else LC_TIME, else LANG, without codeset or modifier; "C" and
    // "POSIX" give "en_US_POSIX") and the current time zone. Throws DateFormatError.
    explicit DateFormatter(std::string_view dateFormat);
    ~DateFormatter();
    DateFormatter(DateFormatter&&) noexcept;
    DateFormatter& operator=(DateFormatter&&) noexcept;
    DateFormatter(const DateFormatter&) = delete;
    DateFormatter& operator=(const DateFormatter&) = delete;

    [[nodiscard]] std::string dateFormat() const;
    // A locale identifier such as "ja_JP" or "en_US_POSIX" (fixed formats that must not follow
    // the user). Unknown identifiers fall back to the root locale's names.
    [[nodiscard]] std::string locale() const;
    void setLocale(std::string_view identifier);
    [[nodiscard]] TimeZone timeZone() const;
    void setTimeZone(TimeZone timeZone);

    // Sub-second fields truncate ("SSS" of 0.1239 s is "123").
    [[nodiscard]] std::string string(std::chrono::system_clock::time_point date) const;
    // nullopt when the text does not match the pattern, names no valid date, or lies outside
    // the range of time_point.
    [[nodiscard]] std::optional<std::chrono::system_clock::time_point> date(std::string_view text) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace platform::system
