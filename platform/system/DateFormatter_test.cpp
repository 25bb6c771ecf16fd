/*
 * Tests DateFormatter with tables of patterns, zones and locales, for formatting, strict parsing
 * and the way back from text to time. Most cases go through makeFormatter, which replaces the
 * locale and zone taken from the host, so that the expected texts do not depend on the machine.
 * The tests of defaults leave those settings alone, with LocaleEnvironment changing the process
 * environment for the locale cases and restoring it afterwards. The last test shares one formatter
 * between threads and compares their results with texts made beforehand on one thread.
 */
#include "platform/system/DateFormatter.hpp"

#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform::system {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using TimePoint = std::chrono::system_clock::time_point;

// Throws std::invalid_argument for a zone identifier that TimeZone does not accept, so a mistyped
// case fails instead of running in the host's zone. The formatter cannot be copied; it leaves by
// move or is built in place.
DateFormatter makeFormatter(const char* pattern, const char* zone, const char* locale = "en_US_POSIX") {
    DateFormatter formatter(pattern);
    formatter.setLocale(locale);
    const auto timeZone = TimeZone::fromIdentifier(zone);
    if (!timeZone) throw std::invalid_argument(zone);
    formatter.setTimeZone(*timeZone);
    return formatter;
}

// Turns a parse result into its clock tick count, so that a failed comparison prints readable
// values and "nullopt" can be compared like a date.
std::string text(const std::optional<TimePoint>& date) {
    if (!date) return "nullopt";
    return std::to_string(date->time_since_epoch().count());
}

// 03:04:05.123 UTC. New York is five hours behind in January, so there it is still Monday 1
// January, 22:04:05.
const TimePoint kSample = sys_days{2024y / 1 / 2} + 3h + 4min + 5s + 123ms; // a Tuesday

TEST(DateFormatter, FormatsPatterns) {
    // The zone moves both time and date: 05:05 UTC on 1 March is 14:05 in Tokyo. The sub-second
    // cases pin rounding towards the past, even before 1970: half a second before the epoch reads
    // 23:59:59.500 of the previous day.
    const struct {
        const char* pattern;
        const char* zone;
        const char* locale;
        TimePoint date;
        const char* expected;
    } cases[] = {
        {"yyyyMMdd_HHmm", "Asia/Tokyo", "en_US_POSIX", sys_days{2025y / 3 / 1} + 5h + 5min, "20250301_1405"},
        {"yyyyMMdd_HHmm", "UTC", "ja_JP", sys_days{2026y / 4 / 1} + 23h, "20260401_2300"},
        {"yyyy-MM-dd_HH-mm", "UTC", "ja_JP", sys_days{2026y / 4 / 1} + 23h, "2026-04-01_23-00"},
        {"yyyyMMdd_HHmmss", "UTC", "en_US_POSIX", kSample, "20240102_030405"},
        {"HH:mm:ss", "America/New_York", "en_US_POSIX", kSample, "22:04:05"},
        {"HH:mm:ss", "Asia/Tokyo", "en_US_POSIX", sys_days{2024y / 1 / 2} + 14h, "23:00:00"},
        {"HH:mm:ss.SSS", "UTC", "en_US_POSIX", kSample, "03:04:05.123"},
        {"HH:mm:ss.SSS", "UTC", "en_US_POSIX", sys_days{2024y / 1 / 2} + 999'999'999ns, "00:00:00.999"},
        {"HH:mm:ss.SSS", "UTC", "en_US_POSIX", sys_days{1970y / 1 / 1} - 500ms, "23:59:59.500"},
        {"yyyy-MM-dd", "America/New_York", "en_US_POSIX", kSample, "2024-01-01"},
        {"yyyy-MM-dd HH:mm:ss Z", "UTC", "en_US_POSIX", kSample, "2024-01-02 03:04:05 +0000"},
        {"yyyy-MM-dd'T'HH:mm", "UTC", "en_US_POSIX", kSample, "2024-01-02T03:04"},
        {"yyyy 'o''clock' HH", "UTC", "en_US_POSIX", kSample, "2024 o'clock 03"},
        {"yyyy'MM", "UTC", "en_US_POSIX", kSample, "2024MM"},
        {"M月d日 HH時mm分", "Asia/Tokyo", "ja_JP", kSample, "1月2日 12時04分"},
        {"EEEE", "UTC", "en_US_POSIX", kSample, "Tuesday"},
        {"EEEE", "UTC", "ja_JP", kSample, "火曜日"},
        {"", "UTC", "en_US_POSIX", kSample, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " " + c.zone + " " + c.locale);
        EXPECT_EQ(makeFormatter(c.pattern, c.zone, c.locale).string(c.date), c.expected);
    }
}

TEST(DateFormatter, ParsesOnlyWholeValidTexts) {
    // A missing date means 1970-01-01 in the formatter's zone, so 10:00:05 in Tokyo is 01:00:05
    // UTC. A missing time means local midnight: 2024-03-10 in New York starts at 05:00 UTC,
    // because summer time begins only later that day. The year 2300 fails because a 64-bit count
    // of nanoseconds from 1970 ends in 2262.
    const struct {
        const char* pattern;
        const char* zone;
        const char* text;
        std::optional<TimePoint> expected;
    } cases[] = {
        {"HH:mm:ss", "UTC", "10:00:05", sys_days{1970y / 1 / 1} + 10h + 5s},
        {"HH:mm:ss", "Asia/Tokyo", "10:00:05", sys_days{1970y / 1 / 1} + 1h + 5s},
        {"HH:mm:ss.SSS", "UTC", "03:04:05.123", sys_days{1970y / 1 / 1} + 3h + 4min + 5s + 123ms},
        {"yyyyMMdd_HHmm", "Asia/Tokyo", "20250301_1405", sys_days{2025y / 3 / 1} + 5h + 5min},
        {"yyyy-MM-dd", "America/New_York", "2024-03-10", sys_days{2024y / 3 / 10} + 5h},
        {"yyyy-MM-dd", "UTC", "2024-02-29", sys_days{2024y / 2 / 29}},
        {"HH:mm:ss", "UTC", "24:00:00", std::nullopt},
        {"HH:mm:ss", "UTC", "23:60:00", std::nullopt},
        {"HH:mm:ss", "UTC", "10:00", std::nullopt},
        {"HH:mm:ss", "UTC", "10:00:05 ", std::nullopt},
        {"HH:mm:ss", "UTC", "10:00:05.5", std::nullopt},
        {"HH:mm:ss", "UTC", "ab:cd:ef", std::nullopt},
        {"HH:mm:ss", "UTC", "", std::nullopt},
        {"yyyy-MM-dd", "UTC", "2024-02-30", std::nullopt},
        {"yyyy-MM-dd", "UTC", "2023-02-29", std::nullopt},
        {"yyyy-MM-dd", "UTC", "2024-13-01", std::nullopt},
        {"yyyy-MM-dd", "UTC", "2300-01-01", std::nullopt}, // beyond time_point
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " " + c.zone + " \"" + c.text + "\"");
        EXPECT_EQ(text(makeFormatter(c.pattern, c.zone).date(c.text)), text(c.expected));
    }
}

TEST(DateFormatter, RoundTripsAtThePatternsResolution) {
    // On 3 November 2024 New York passes 01:30 twice, at 05:30 and 06:30 UTC. Without an offset in
    // the text, parsing picks the later one, so only 06:30 round-trips with the plain pattern; the
    // 05:30 case needs the Z field to tell them apart.
    const struct {
        const char* pattern;
        const char* zone;
        TimePoint date;
    } cases[] = {
        {"yyyyMMdd_HHmmss", "Asia/Tokyo", sys_days{2025y / 3 / 1} + 5h + 5min + 7s},
        {"yyyy-MM-dd HH:mm:ss.SSS", "America/New_York", sys_days{2024y / 7 / 4} + 16h + 1ms},
        {"yyyy-MM-dd HH:mm:ss.SSS", "America/New_York", sys_days{2024y / 11 / 3} + 6h + 30min},
        {"yyyy-MM-dd HH:mm:ss.SSS Z", "America/New_York", sys_days{2024y / 11 / 3} + 5h + 30min},
        {"yyyy-MM-dd HH:mm:ss.SSS", "UTC", sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 999ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " " + c.zone);
        const auto formatter = makeFormatter(c.pattern, c.zone);
        EXPECT_EQ(text(formatter.date(formatter.string(c.date))), text(c.date));
    }
}

TEST(DateFormatter, RejectsPatternsWithLettersThatAreNoField) {
    const char* const cases[] = {"yyyy-MM-ddTHH:mm", "II", "HH:mm j"};
    for (const char* pattern : cases) {
        SCOPED_TRACE(pattern);
        try {
            // The constructor formats a trial date, so a bad pattern throws here and not at the
            // first call of string().
            DateFormatter formatter(pattern);
            ADD_FAILURE() << "accepted";
        } catch (const DateFormatError& error) {
            EXPECT_EQ(error.pattern(), pattern);
            EXPECT_EQ(error.description(), std::string("invalid date format pattern \"") + pattern + "\"");
        }
    }
}

TEST(DateFormatter, ChangingZoneOrLocaleAfterUseTakesEffect) {
    auto formatter = makeFormatter("EEEE HH:mm", "UTC");
    EXPECT_EQ(formatter.string(kSample), "Tuesday 03:04");
    // The zone is swapped inside the existing ICU format, whereas setLocale below builds a new one
    // from the stored pattern and zone. The time must therefore stay 22:04 after the locale
    // changes.
    formatter.setTimeZone(*TimeZone::fromIdentifier("America/New_York"));
    EXPECT_EQ(formatter.string(kSample), "Monday 22:04");
    formatter.setLocale("ja_JP");
    EXPECT_EQ(formatter.string(kSample), "月曜日 22:04");
    EXPECT_EQ(formatter.locale(), "ja_JP");
    EXPECT_EQ(formatter.timeZone().identifier(), "America/New_York");
    EXPECT_EQ(formatter.dateFormat(), "EEEE HH:mm");
}

// Sets (or, given nullptr, unsets) the locale variables for its lifetime and puts back what was
// there.
class LocaleEnvironment {
public:
    LocaleEnvironment(const char* lcAll, const char* lcTime, const char* lang) {
        const char* values[] = {lcAll, lcTime, lang};
        for (size_t i = 0; i < std::size(kNames); ++i) {
            // Copied into a string before set() runs, since changing the environment can
            // invalidate the pointer getenv returned.
            if (const char* old = std::getenv(kNames[i])) old_[i] = old;
            set(kNames[i], values[i]);
        }
    }
    ~LocaleEnvironment() {
        // An empty optional means the variable was not set, which differs from set but empty, so
        // it is unset again.
        for (size_t i = 0; i < std::size(kNames); ++i) set(kNames[i], old_[i] ? old_[i]->c_str() : nullptr);
    }
    // A copy would restore the variables a second time, possibly undoing a later change.
    LocaleEnvironment(const LocaleEnvironment&) = delete;
    LocaleEnvironment& operator=(const LocaleEnvironment&) = delete;

private:
    // The environment belongs to the whole process, so this must not run while another thread
    // reads it.
    static void set(const char* name, const char* value) {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // Same order as the values array in the constructor and the slots of old_; the three must stay
    // in step.
    static constexpr const char* kNames[] = {"LC_ALL", "LC_TIME", "LANG"};
    std::optional<std::string> old_[3];
};

TEST(DateFormatter, LocaleComesFromTheEnvironment) {
    const struct {
        const char* lcAll;
        const char* lcTime;
        const char* lang;
        const char* expected;
    } cases[] = {
        {nullptr, nullptr, "ja_JP.UTF-8", "ja_JP"},
        {nullptr, "fr_FR.UTF-8", "ja_JP.UTF-8", "fr_FR"},
        {"de_DE@euro", "fr_FR.UTF-8", "ja_JP.UTF-8", "de_DE"},
        {"", "fr_FR.UTF-8", "ja_JP.UTF-8", "fr_FR"}, // an empty variable counts as unset
        {nullptr, nullptr, "C", "en_US_POSIX"},
        {nullptr, nullptr, "C.UTF-8", "en_US_POSIX"},
        {nullptr, nullptr, "POSIX", "en_US_POSIX"},
        {nullptr, nullptr, nullptr, "en_US_POSIX"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // Must be a named object: a temporary would restore the variables before the next line
        // builds the formatter, which reads them in its constructor.
        const LocaleEnvironment environment(c.lcAll, c.lcTime, c.lang);
        EXPECT_EQ(DateFormatter("HH:mm").locale(), c.expected);
    }
}

TEST(DateFormatter, DefaultsToTheCurrentZone) {
    // Compared with TimeZone::current() and not with a fixed name, because the host decides the
    // zone.
    EXPECT_EQ(DateFormatter("HH:mm").timeZone(), TimeZone::current());
}

TEST(DateFormatter, OneFormatterServesSeveralThreads) {
    const auto formatter = makeFormatter("yyyy-MM-dd HH:mm:ss.SSS", "Asia/Tokyo");
    constexpr int kDates = 300;
    std::vector<TimePoint> dates;
    std::vector<std::string> expected;
    for (int i = 0; i < kDates; ++i) {
        // The step is one day less 999 ms, so seconds and milliseconds change as well as the day:
        // the second date is 23:59:59.001 UTC on 1 January. A result mixed up between threads then
        // shows as a different text.
        dates.push_back(sys_days{2024y / 1 / 1} + i * 86'399'001ms);
        expected.push_back(formatter.string(dates.back()));
    }
    constexpr int kThreads = 4;
    // One counter per thread, so the threads need no lock to count.
    std::vector<int> mismatches(kThreads, 0);
    {
        // The jthreads join when this block ends, so the counters are final before they are read
        // below.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < 5; ++round) {
                    for (int i = 0; i < kDates; ++i) {
                        // Each thread walks the dates with its own stride (0, 1, 2 for the first,
                        // 0, 2, 4 for the second), so they mostly ask for different dates at the
                        // same time; the round shifts the start.
                        const auto index = static_cast<size_t>((i * (t + 1) + round) % kDates);
                        if (formatter.string(dates[index]) != expected[index])
                            ++mismatches[static_cast<size_t>(t)];
                        // The parse is exact because the pattern keeps milliseconds and Tokyo has
                        // no clock changes on these dates.
                        if (formatter.date(expected[index]) != dates[index])
                            ++mismatches[static_cast<size_t>(t)];
                    }
                }
            });
        }
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[static_cast<size_t>(t)], 0) << "thread " << t;
}

} // namespace
} // namespace platform::system
