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

TEST(MeetingContextPanel, HistoryCardsAreNewestFirst) {
    std::vector<ContextEntry> history(3);
    for (int i = 0; i < 3; ++i) {
        history[static_cast<size_t>(i)] = {.id = platform::system::Uuid::random(),
                                           .timestamp = local(10, 0, i),
                                           .text = "answer " + std::to_string(i)};
    }
    history[1].startTime = local(9, 0, 5);
    history[1].endTime = local(9, 2, 59);
    const auto cards = contextHistoryCards(history);
    ASSERT_EQ(cards.size(), 3);
    const struct {
        int index;
        const char* timeLabel;
        const char* text;
    } expected[] = {
        {2, "10:00:02", "answer 2"}, {1, "09:00:05 〜 09:02:59", "answer 1"}, {0, "10:00:00", "answer 0"}};
    for (int row = 0; row < 3; ++row) {
        SCOPED_TRACE(row);
        const auto card = cards[row].toMap();
        const auto& e = expected[row];
        EXPECT_EQ(card[QStringLiteral("id")].toString().toStdString(),
                  history[static_cast<size_t>(e.index)].id.uuidString());
        EXPECT_EQ(card[QStringLiteral("timeLabel")].toString(), QString::fromUtf8(e.timeLabel));
        EXPECT_EQ(card[QStringLiteral("text")].toString(), QString::fromUtf8(e.text));
    }
    EXPECT_TRUE(contextHistoryCards({}).isEmpty());
}

} // namespace
} // namespace sorabeni
