/*
 * Checks the three text rules of the context panel against tables of cases: the time span of an
 * entry, the order and content of the history cards, and the sentence shown for a failed request.
 * The rows of each loop run under their own trace, so a failing check names its row. Entry times
 * are built from local wall-clock times, because the labels are in local time too. The failure
 * sentences need the Japanese catalogue installed as the application's translator, which only the
 * last test does.
 */
#include "app/ui/MeetingContextPanel.hpp"

#include "app/i18n/StringCatalogue.hpp"
#include "app/services/ContextService.hpp"
#include "platform/net/NetError.hpp"
#include "platform/system/Json.hpp"

#include <QCoreApplication>
#include <QDateTime>
#include <QScopeGuard>
#include <gtest/gtest.h>

#include <memory>

namespace sorabeni {
namespace {

// A local wall-clock time, so the expected texts hold in any time zone.
std::chrono::system_clock::time_point local(int hour, int minute, int second) {
    // A QDateTime made without a time zone is local, so the conversion to epoch milliseconds
    // applies the machine's offset, and the label's way back to local time undoes it.
    const QDateTime time(QDate(2025, 3, 1), QTime(hour, minute, second));
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(time.toMSecsSinceEpoch()));
}

TEST(MeetingContextPanel, TimeRangeText) {
    using Time = std::optional<std::chrono::system_clock::time_point>;
    // The entry's own time, 09:00:01, lies outside the span, so the expected text shows which
    // source was used. One known end is not enough: a start of 14:05:07 alone still gives
    // 09:00:01.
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
        // The seconds follow the index, so entry 2 (10:00:02) is the newest and has to come out as
        // row 0.
        history[static_cast<size_t>(i)] = {.id = platform::system::Uuid::random(),
                                           .timestamp = local(10, 0, i),
                                           .text = "answer " + std::to_string(i)};
    }
    // This span starts before every timestamp in the list. The card must take its label from the
    // span yet stay in the middle row, so a start time must not move an entry.
    history[1].startTime = local(9, 0, 5);
    history[1].endTime = local(9, 2, 59);
    const auto cards = contextHistoryCards(history);
    // Must stop the test on a wrong count, because the loop below indexes the cards by row.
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
        // The ids are random, so they are compared with the source entry's; this ties each card to
        // its entry and not just to matching text.
        EXPECT_EQ(card[QStringLiteral("id")].toString().toStdString(),
                  history[static_cast<size_t>(e.index)].id.uuidString());
        EXPECT_EQ(card[QStringLiteral("timeLabel")].toString(), QString::fromUtf8(e.timeLabel));
        EXPECT_EQ(card[QStringLiteral("text")].toString(), QString::fromUtf8(e.text));
    }
    EXPECT_TRUE(contextHistoryCards({}).isEmpty());
}

// What the user reads is short and in the catalogue's language: never the address, the resolver's
// words or a server's page.
TEST(MeetingContextPanel, AFailureIsToldInAFewWordsOfTheCatalogue) {
    const std::unique_ptr<StringCatalogue> catalogue = StringCatalogue::japanese();
    QCoreApplication::installTranslator(catalogue.get());
    // Declared after the catalogue, so it runs first when the test ends: the translator is taken
    // out of the application before the catalogue is destroyed.
    const auto uninstall = qScopeGuard([&] { QCoreApplication::removeTranslator(catalogue.get()); });
    using platform::net::NetError;
    // Goes into the network errors below. The texts are compared whole, so an address that reached
    // the sentence would fail the row.
    const std::string url = "https://api.example.com/context";
    // A status of 401 and one of 502 are both server errors, but 401 asks for a new sign-in while
    // 502 shows its number. The limit and the empty transcript have sentences of their own, and an
    // invalid request or an unrelated exception gets the general sentence without a reason in
    // brackets.
    const struct {
        const char* name;
        std::exception_ptr error;
        const char* expected;
    } cases[] = {
        {"offline",
         std::make_exception_ptr(
             NetError(NetError::Kind::transport, url, "Could not resolve host: api.example.com")),
         "会議コンテキストを取得できませんでした（ネットワークに接続できません）"},
        {"no answer in time", std::make_exception_ptr(NetError(NetError::Kind::timedOut, url, "")),
         "会議コンテキストを取得できませんでした（応答がありません）"},
        {"a server's page",
         std::make_exception_ptr(ContextError::serverError(502, "<html>" + std::string(4000, 'x'))),
         "会議コンテキストを取得できませんでした（サーバーエラー 502）"},
        {"signed out at the server", std::make_exception_ptr(ContextError::serverError(401, "unauthorized")),
         "会議コンテキストを取得できませんでした（サインインし直してください）"},
        {"the limit", std::make_exception_ptr(ContextError::tokenLimitReached()),
         "会議コンテキストの上限に達しました"},
        {"no lines", std::make_exception_ptr(ContextError::emptyTranscript()), "文字起こしが空です"},
        {"an answer that is not JSON",
         std::make_exception_ptr(
             platform::system::JsonDecodingError(platform::system::JsonDecodingError::Kind::dataCorrupted, {},
                                                 "The given data was not valid JSON.")),
         "会議コンテキストを取得できませんでした（応答を読み取れません）"},
        {"a malformed address",
         std::make_exception_ptr(NetError(NetError::Kind::invalidRequest, url, "bad URL")),
         "会議コンテキストを取得できませんでした"},
        {"anything else", std::make_exception_ptr(std::runtime_error("out of memory")),
         "会議コンテキストを取得できませんでした"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(contextFailureText(c.error), QString::fromUtf8(c.expected));
    }
}

} // namespace
} // namespace sorabeni
