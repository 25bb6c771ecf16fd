/*
 * Feeds short sequences of notes to a RepeatedLogLine and compares the lines it hands back, then
 * checks that flush() both reports the open run and ends it.
 */
#include "app/core/RepeatedLogLine.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace sorabeni {
namespace {

TEST(RepeatedLogLineTest, WritesEachConditionOnceAndSummarisesItsRepeats) {
    using Lines = std::vector<std::string>;
    const struct {
        const char* name;
        std::vector<std::optional<std::string>> notes;
        Lines written; // every line, in order
    } cases[] = {
        {"a repeat is counted, and the count written when the condition clears",
         {"fail", "fail", "fail", std::nullopt, std::nullopt},
         {"fail", "fail (repeated 2 more times)"}},
        {"a new condition closes the one before",
         {"a", "a", "b", "b"},
         {"a", "a (repeated 1 more time)", "b"}},
        {"a single occurrence needs no summary", {"a", std::nullopt, "a"}, {"a", "a"}},
        {"nothing holds: nothing written", {std::nullopt, std::nullopt}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object for each case, so that no open run or count carries over.
        RepeatedLogLine repeated;
        Lines written;
        for (const auto& note : c.notes) {
            // The returned vector lives until the inner loop ends, so its strings can be moved
            // out.
            for (auto& line : repeated.note(note)) written.push_back(std::move(line));
        }
        EXPECT_EQ(written, c.written);
    }
}

TEST(RepeatedLogLineTest, FlushGivesTheOpenSummaryOnce) {
    RepeatedLogLine repeated;
    // The first note opens the run and its line is discarded; the second raises the count to 1,
    // which selects the singular "time".
    static_cast<void>(repeated.note("x"));
    static_cast<void>(repeated.note("x"));
    EXPECT_EQ(repeated.flush(), "x (repeated 1 more time)");
    EXPECT_EQ(repeated.flush(), std::nullopt);
    EXPECT_EQ(repeated.note("x"), std::vector<std::string>{"x"}) << "after a flush the condition is new";
}

} // namespace
} // namespace sorabeni
