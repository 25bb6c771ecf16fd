#include "platform/system/DateFormatter.hpp"

#include <cstdlib>
#include <mutex>

#include <unicode/calendar.h>
#include <unicode/fpositer.h>
#include <unicode/locid.h>
#include <unicode/parsepos.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace platform::system {
namespace {

using Clock = std::chrono::system_clock;

icu::UnicodeString fromUtf8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// A POSIX locale name ("ja_JP.UTF-8", "de_DE@euro") as a locale identifier.
std::string localeFromPosix(std::string_view name) {
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") return "en_US_POSIX";
    return std::string(name);
}

std::string currentLocaleIdentifier() {
    // The order in which the C library picks the locale of time formats.
    for (const char* variable : {"LC_ALL", "LC_TIME", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') return localeFromPosix(value);
    }
    return "en_US_POSIX";
}

// Reading the host's time zone (the C library's and ICU's) fills static buffers without a lock:
// formatters made on two threads at once, such as two engines logging, race there.
std::recursive_mutex& hostZoneMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

std::unique_ptr<icu::SimpleDateFormat> makeFormat(const std::string& pattern, const std::string& locale,
                                                  const TimeZone& timeZone) {
    const std::scoped_lock lock(hostZoneMutex());
    UErrorCode status = U_ZERO_ERROR;
    auto format =
        std::make_unique<icu::SimpleDateFormat>(fromUtf8(pattern), icu::Locale(locale.c_str()), status);
    if (U_FAILURE(status)) throw DateFormatError(pattern);
    format->setLenient(false);
    format->adoptTimeZone(icu::TimeZone::createTimeZone(fromUtf8(timeZone.identifier())));
    // ICU accepts any pattern here and refuses unknown letters only when formatting, by
    // stopping part-way with an error: try once so that a bad pattern fails where it is given.
    icu::UnicodeString probe;
    status = U_ZERO_ERROR; // drop the constructor's fallback-locale warning
    format->format(0.0, probe, static_cast<icu::FieldPositionIterator*>(nullptr), status);
    if (U_FAILURE(status)) throw DateFormatError(pattern);
    return format;
}

} // namespace

DateFormatError::DateFormatError(std::string pattern)
    : std::runtime_error("invalid date format pattern \"" + pattern + "\""), pattern_(std::move(pattern)) {}

struct DateFormatter::Impl {
    Impl(std::string pattern, std::string locale, TimeZone timeZone)
        : pattern(std::move(pattern)), locale(std::move(locale)), timeZone(std::move(timeZone)),
          format(makeFormat(this->pattern, this->locale, this->timeZone)) {}

    // Guards every field: ICU formatters keep a working calendar, so even formatting mutates.
    mutable std::mutex mutex;
    std::string pattern;
    std::string locale;
    TimeZone timeZone;
    std::unique_ptr<icu::SimpleDateFormat> format;
};

DateFormatter::DateFormatter(std::string_view dateFormat) {
    const std::scoped_lock lock(hostZoneMutex());
    impl_ = std::make_unique<Impl>(std::string(dateFormat), currentLocaleIdentifier(), TimeZone::current());
}

DateFormatter::~DateFormatter() = default;
DateFormatter::DateFormatter(DateFormatter&&) noexcept = default;
DateFormatter& DateFormatter::operator=(DateFormatter&&) noexcept = default;

std::string DateFormatter::dateFormat() const {
    const std::scoped_lock lock(impl_->mutex);
    return impl_->pattern;
}

std::string DateFormatter::locale() const {
    const std::scoped_lock lock(impl_->mutex);
    return impl_->locale;
}

void DateFormatter::setLocale(std::string_view identifier) {
    const std::scoped_lock lock(impl_->mutex);
    std::string locale(identifier);
    // Names, digits and the calendar come from the locale, so the formatter is rebuilt.
    impl_->format = makeFormat(impl_->pattern, locale, impl_->timeZone);
    impl_->locale = std::move(locale);
}

TimeZone DateFormatter::timeZone() const {
    const std::scoped_lock lock(impl_->mutex);
    return impl_->timeZone;
}

void DateFormatter::setTimeZone(TimeZone timeZone) {
    const std::scoped_lock lock(impl_->mutex);
    impl_->format->adoptTimeZone(icu::TimeZone::createTimeZone(fromUtf8(timeZone.identifier())));
    impl_->timeZone = std::move(timeZone);
}

std::string DateFormatter::string(Clock::time_point date) const {
    icu::UnicodeString text;
    UErrorCode status = U_ZERO_ERROR;
    {
        const std::scoped_lock lock(impl_->mutex);
        impl_->format->format(detail::toMillis(date), text, static_cast<icu::FieldPositionIterator*>(nullptr),
                              status);
    }
    // The pattern was tried when it was set, so a failure here is ICU running out of memory.
    if (U_FAILURE(status))
        throw std::runtime_error(std::string("cannot format a date: ") + u_errorName(status));
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::optional<Clock::time_point> DateFormatter::date(std::string_view text) const {
    const icu::UnicodeString input = fromUtf8(text);
    icu::ParsePosition position(0);
    UErrorCode status = U_ZERO_ERROR;
    double millis = 0.0;
    {
        const std::scoped_lock lock(impl_->mutex);
        // A fresh calendar of the formatter's kind and zone, cleared so that missing fields
        // take their defaults, and strict so that 24:00:00 or 30 February fail.
        std::unique_ptr<icu::Calendar> calendar(impl_->format->getCalendar()->clone());
        calendar->clear();
        calendar->setLenient(false);
        impl_->format->parse(input, *calendar, position);
        if (position.getErrorIndex() >= 0 || position.getIndex() != input.length()) return std::nullopt;
        millis = calendar->getTime(status);
    }
    if (U_FAILURE(status)) return std::nullopt;
    return detail::fromMillis(millis);
}

} // namespace platform::system
