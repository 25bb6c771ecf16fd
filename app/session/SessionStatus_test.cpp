/*
 * Checks the status line through its public calls, with tables of cases. The first test replays
 * sequences of set() and compares the joined text, covering replacement, clearing and order. The
 * second fills every condition, then clears some, to check the split by kind and what counts as
 * closable.
 */
#include "app/session/SessionStatus.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace sorabeni {
namespace {

TEST(SessionStatusTest, EachConditionHoldsUntilItClears) {
    using enum StatusCondition;
    // Steps run in order on one status, so a repeated condition overwrites its earlier text:
    // "waiting" is set and then emptied, which leaves only the failed recording and "saved".
    const struct {
        const char* name;
        std::vector<std::pair<StatusCondition, const char*>> steps;
        const char* text;
    } cases[] = {
        {"nothing set", {}, ""},
        {"one condition", {{session, "paused"}}, "paused"},
        {"a later session state replaces the earlier",
         {{session, "paused"}, {session, "stopped"}},
         "stopped"},
        {"a saved line never hides a failed recording",
         {{recordingWrite, "recording failed"},
          {transcriptWrite, "waiting"},
          {transcriptWrite, ""},
          {transcriptSaved, "saved"}},
         "recording failed · saved"},
        {"failures come before the session's state, whatever the order they came in",
         {{session, "paused"}, {recognition, "behind"}, {recordingWrite, "recording failed"}},
         "recording failed · behind · paused"},
        {"an empty text clears", {{model, "loading"}, {session, "stopped"}, {model, ""}}, "stopped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh status for each case keeps texts from leaking into the next one.
        SessionStatus status;
        for (const auto& [condition, text] : c.steps) status.set(condition, QString::fromUtf8(text));
        // The expected text holds a non-ASCII separator, so it is decoded as UTF-8 to match the
        // one the joined line uses.
        EXPECT_EQ(status.text(), QString::fromUtf8(c.text));
    }
}

// The window shows failures apart; a condition is a failure or information whatever it says. Only
// news that nothing else would clear is closed by the user.
TEST(SessionStatusTest, FailuresAreToldApartFromInformationByTheirCondition) {
    using enum StatusCondition;
    const struct {
        StatusCondition condition;
        StatusKind kind;
        bool closable;
    } kinds[] = {
        {microphone, StatusKind::failure, false},
        {systemAudio, StatusKind::failure, false},
        {recordingWrite, StatusKind::failure, false},
        {recordingLost, StatusKind::failure, false},
        {transcriptWrite, StatusKind::failure, false},
        {renameWrite, StatusKind::failure, false},
        {capture, StatusKind::failure, false},
        {modelChoice, StatusKind::failure, true},
        {launch, StatusKind::failure, true}, // an opener that did not open
        {transcriptSaved, StatusKind::information, false},
        {recognition, StatusKind::information, false},
        {untranscribed, StatusKind::information, false},
        {modelInUse, StatusKind::information, false},
        {model, StatusKind::information, false},
        {session, StatusKind::information, false},
    };
    SessionStatus status;
    for (const auto& [condition, kind, closable] : kinds) {
        SCOPED_TRACE(static_cast<int>(condition));
        EXPECT_EQ(statusKind(condition), kind);
        EXPECT_EQ(statusClosable(condition), closable);
        // Each text is the condition's own number, so the joined strings below show both which
        // conditions are included and their order.
        status.set(condition, QString::number(static_cast<int>(condition)));
    }
    // Failures are the enumerators 0 to 8 and information 9 to 14; inserting or moving an
    // enumerator shifts these numbers, and the strings must follow.
    EXPECT_EQ(status.text(StatusKind::failure), QStringLiteral("0 · 1 · 2 · 3 · 4 · 5 · 6 · 7 · 8"));
    EXPECT_EQ(status.text(StatusKind::information), QStringLiteral("9 · 10 · 11 · 12 · 13 · 14"));
    EXPECT_EQ(status.text(),
              QStringLiteral("0 · 1 · 2 · 3 · 4 · 5 · 6 · 7 · 8 · 9 · 10 · 11 · 12 · 13 · 14"));
    EXPECT_TRUE(status.holdsClosable());
    // Clears 6 and 13, which are not closable, and then 7 and 8, the two that are. That leaves 0
    // to 5 among the failures, and 9 to 12 and 14 among the information.
    status.set(capture, {});
    status.set(model, {});
    status.set(modelChoice, {});
    status.set(launch, {});
    EXPECT_EQ(status.text(StatusKind::failure), QStringLiteral("0 · 1 · 2 · 3 · 4 · 5"));
    EXPECT_EQ(status.text(StatusKind::information), QStringLiteral("9 · 10 · 11 · 12 · 14"));
    EXPECT_FALSE(status.holdsClosable()) << "the failures left still hold";
}

} // namespace
} // namespace sorabeni
