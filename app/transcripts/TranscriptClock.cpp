#include "app/transcripts/TranscriptClock.hpp"

namespace sorabeni {

TranscriptClock::TranscriptClock(std::chrono::system_clock::time_point sessionStart)
    : start_(sessionStart), calendar_(platform::system::Calendar::current()),
      day_(calendar_.components(sessionStart)), parser_("HH:mm:ss") {
    parser_.setLocale("en_US_POSIX");
}

std::optional<double> TranscriptClock::secondsSinceStart(std::string_view hhmmss) const {
    const auto parsed = parser_.date(hhmmss);
    if (!parsed) return std::nullopt;
    const auto time = calendar_.components(*parsed);
    platform::system::DateComponents when = day_;
    when.hour = time.hour;
    when.minute = time.minute;
    when.second = time.second;
    when.nanosecond = 0;
    auto date = calendar_.date(when);
    if (!date) return std::nullopt;
    if (*date < start_) {
        if (const auto nextDay = calendar_.dateByAddingDays(1, *date)) date = nextDay;
    }
    return std::chrono::duration<double>(*date - start_).count();
}

} // namespace sorabeni
