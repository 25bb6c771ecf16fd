#include "app/transcripts/TranscriptClock.hpp"

#include "app/transcripts/RecordingMeta.hpp"

namespace sorabeni {
namespace {

// How far the wall clock of the calendar's zone is ahead of UTC at `date`.
std::chrono::seconds utcOffset(const platform::system::Calendar& calendar,
                               std::chrono::system_clock::time_point date) {
    using namespace std::chrono;
    const auto wall = calendar.components(date);
    const sys_seconds asUtc = sys_days{year{wall.year} / wall.month / wall.day} + hours{wall.hour} +
                              minutes{wall.minute} + seconds{wall.second};
    return asUtc - floor<seconds>(date);
}

} // namespace

TranscriptClock::TranscriptClock(std::chrono::system_clock::time_point sessionStart,
                                 std::optional<std::chrono::duration<double>> meetingLength)
    : start_(std::chrono::floor<std::chrono::seconds>(sessionStart)), meetingLength_(meetingLength),
      calendar_(platform::system::Calendar::current()), day_(calendar_.components(start_)),
      parser_("HH:mm:ss") {
    parser_.setLocale("en_US_POSIX");
}

TranscriptClock TranscriptClock::ofRecording(const RecordingMeta& meta) {
    return TranscriptClock(meta.startedAt, std::chrono::duration<double>(meta.duration));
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
    // A time of the hour the clocks went back over reads twice, and date() gives the first; when
    // that lies before the start, the line's is the second, one shift later.
    if (*date < start_) {
        const auto shift = utcOffset(calendar_, *date) - utcOffset(calendar_, *date + std::chrono::hours(3));
        if (shift > std::chrono::seconds(0)) {
            const auto repeated = *date + shift;
            const auto wall = calendar_.components(repeated);
            if (repeated >= start_ && wall.hour == when.hour && wall.minute == when.minute &&
                wall.second == when.second)
                date = repeated;
        }
    }
    if (*date < start_) {
        if (const auto nextDay = calendar_.dateByAddingDays(1, *date)) {
            // The reading nearer the meeting: its last lines may stand a few seconds past its end
            // (a last chunk filled up with silence).
            const std::chrono::duration<double> before = start_ - *date;
            const std::chrono::duration<double> past = *nextDay - start_;
            if (!meetingLength_ || past - *meetingLength_ < before) date = nextDay;
        }
    }
    return std::chrono::duration<double>(*date - start_).count();
}

} // namespace sorabeni
