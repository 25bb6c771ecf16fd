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
         {{recordingWrite, "recording failed"}, {transcriptWrite, "waiting"}, {transcriptWrite, "saved"}},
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

} // namespace
} // namespace sorabeni
