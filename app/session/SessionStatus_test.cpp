#include "app/session/SessionStatus.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace sorabeni {
namespace {

TEST(SessionStatusTest, EachConditionHoldsUntilItClears) {
    using enum StatusCondition;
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
        SessionStatus status;
        for (const auto& [condition, text] : c.steps) status.set(condition, QString::fromUtf8(text));
        EXPECT_EQ(status.text(), QString::fromUtf8(c.text));
    }
}

// The window shows failures apart; a condition is a failure or information whatever it says.
TEST(SessionStatusTest, FailuresAreToldApartFromInformationByTheirCondition) {
    using enum StatusCondition;
    const struct {
        StatusCondition condition;
        StatusKind kind;
    } kinds[] = {
        {microphone, StatusKind::failure},
        {systemAudio, StatusKind::failure},
        {recordingWrite, StatusKind::failure},
        {recordingLost, StatusKind::failure},
        {transcriptWrite, StatusKind::failure},
        {renameWrite, StatusKind::failure},
        {capture, StatusKind::failure},
        {modelChoice, StatusKind::failure},
        {launch, StatusKind::failure}, // an opener that did not open
        {transcriptSaved, StatusKind::information},
        {recognition, StatusKind::information},
        {untranscribed, StatusKind::information},
        {model, StatusKind::information},
        {session, StatusKind::information},
    };
    SessionStatus status;
    for (const auto& [condition, kind] : kinds) {
        SCOPED_TRACE(static_cast<int>(condition));
        EXPECT_EQ(statusKind(condition), kind);
        status.set(condition, QString::number(static_cast<int>(condition)));
    }
    EXPECT_EQ(status.text(StatusKind::failure), QStringLiteral("0 · 1 · 2 · 3 · 4 · 5 · 6 · 7 · 8"));
    EXPECT_EQ(status.text(StatusKind::information), QStringLiteral("9 · 10 · 11 · 12 · 13"));
    EXPECT_EQ(status.text(), QStringLiteral("0 · 1 · 2 · 3 · 4 · 5 · 6 · 7 · 8 · 9 · 10 · 11 · 12 · 13"));
    status.set(capture, {});
    status.set(model, {});
    EXPECT_EQ(status.text(StatusKind::failure), QStringLiteral("0 · 1 · 2 · 3 · 4 · 5 · 7 · 8"));
    EXPECT_EQ(status.text(StatusKind::information), QStringLiteral("9 · 10 · 11 · 13"));
}

} // namespace
} // namespace sorabeni
