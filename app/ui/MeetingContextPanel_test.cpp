#include "app/ui/MeetingContextPanel.hpp"

#include <QDateTime>
#include <gtest/gtest.h>

namespace sorabeni {
namespace {

// A local wall-clock time, so the expected texts hold in any time zone.
std::chrono::system_clock::time_point local(int hour, int minute, int second) {
    const QDateTime time(QDate(2025, 3, 1), QTime(hour, minute, second));
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(time.toMSecsSinceEpoch()));
}

TEST(MeetingContextPanel, TimeRangeText) {
    using Time = std::optional<std::chrono::system_clock::time_point>;
    const struct {
        const char* name;
        Time start;
        Time end;
        const char* expected;
    } cases[] = {
        {"both ends", local(14, 5, 7), local(14, 35, 0), "14:05:07 〜 14:35:00"},
        {"only the start", local(14, 5, 7), std::nullopt, "09:00:01"},
        {"only the end", std::nullopt, local(14, 35, 0), "09:00:01"},
        {"neither", std::nullopt, std::nullopt, "09:00:01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ContextEntry entry;
        entry.timestamp = local(9, 0, 1);
        entry.text = "x";
        entry.startTime = c.start;
        entry.endTime = c.end;
        EXPECT_EQ(timeRangeText(entry), QString::fromUtf8(c.expected));
    }
}

} // namespace
} // namespace sorabeni
