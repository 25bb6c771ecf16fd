/*
 * Checks which log lines reach a LogCapture and which reach standard error. Each test logs through
 * short-lived SystemLog objects and reads the lines back from a capture, or from the redirected
 * standard error stream. The two are kept apart in time, because a living capture keeps lines off
 * standard error. Tests of the exact standard error text are skipped where the journal socket
 * exists. The threshold is set outside the loggers, so the test that changes it puts it back.
 */
#include "platform/system/SystemLog.hpp"

#include "platform/system/LogThreshold.hpp"

#include <algorithm>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

namespace platform::system {
namespace {

TEST(SystemLog, LevelsHaveRawNames) {
    const struct {
        LogLevel level;
        std::string_view raw;
    } cases[] = {
        {LogLevel::debug, "debug"},     {LogLevel::info, "info"},   {LogLevel::notice, "notice"},
        {LogLevel::warning, "warning"}, {LogLevel::error, "error"}, {LogLevel::fault, "fault"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(toRaw(c.level), c.raw);
        EXPECT_EQ(logLevelFromRaw(c.raw), c.level);
    }
    // Matching is exact: a capital letter or a trailing space is enough to get nullopt.
    for (const std::string_view unknown : {"", "Debug", "verbose", "info "}) {
        SCOPED_TRACE(unknown);
        EXPECT_EQ(logLevelFromRaw(unknown), std::nullopt);
    }
}

// The debug line is expected although the threshold is left alone here, since captures read lines
// before any filtering by level. Both loggers feed the same capture, in call order.
TEST(SystemLog, CaptureRecordsEveryLevelWithItsSource) {
    const LogCapture capture;
    const SystemLog log("com.sorabeni.app", "AppState");
    const SystemLog other("com.sorabeni.platform", "UserDefaults");
    log.debug("d");
    log.info("i");
    log.notice("n");
    other.warning("w");
    log.error("e");
    log.fault("f");
    // The record keeps the real line break; only the standard error form escapes it.
    log.log(LogLevel::notice, "multi\nline");

    const std::vector<LogRecord> expected = {
        {"com.sorabeni.app", "AppState", LogLevel::debug, "d"},
        {"com.sorabeni.app", "AppState", LogLevel::info, "i"},
        {"com.sorabeni.app", "AppState", LogLevel::notice, "n"},
        {"com.sorabeni.platform", "UserDefaults", LogLevel::warning, "w"},
        {"com.sorabeni.app", "AppState", LogLevel::error, "e"},
        {"com.sorabeni.app", "AppState", LogLevel::fault, "f"},
        {"com.sorabeni.app", "AppState", LogLevel::notice, "multi\nline"},
    };
    EXPECT_EQ(capture.records(), expected);
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"d", "i", "n", "w", "e", "f", "multi\nline"}));
}

TEST(SystemLog, NestedCapturesSeeTheirOwnLifetime) {
    const SystemLog log("test", "Nesting");
    log.notice("before");
    LogCapture outer;
    log.notice("outer only");
    {
        const LogCapture inner;
        log.notice("both");
        EXPECT_EQ(inner.messages(), std::vector<std::string>{"both"});
    }
    log.notice("after inner");
    EXPECT_EQ(outer.messages(), (std::vector<std::string>{"outer only", "both", "after inner"}));
    // Clearing drops the three recorded lines but leaves the capture registered, so the next line
    // is still recorded.
    outer.clear();
    log.notice("after clear");
    EXPECT_EQ(outer.messages(), std::vector<std::string>{"after clear"});
}

TEST(SystemLog, CaptureCollectsLinesFromAllThreads) {
    const LogCapture capture;
    std::vector<std::string> expected;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            // Filled by the test's own thread, so the vector needs no lock; the workers only log.
            // Four threads with 50 lines each give 200 entries.
            for (int i = 0; i < 50; ++i) expected.push_back(std::to_string(t) + ":" + std::to_string(i));
            threads.emplace_back([t] {
                const SystemLog log("test", "Thread" + std::to_string(t));
                for (int i = 0; i < 50; ++i) log.info(std::to_string(t) + ":" + std::to_string(i));
            });
        }
    } // joined

    auto messages = capture.messages();
    // Threads interleave freely, so only the set of lines can be compared. Both sides sort as text
    // ("0:10" before "0:2"), which is fine as long as they sort alike.
    std::sort(messages.begin(), messages.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(messages, expected);
}

TEST(SystemLog, StandardErrorGetsOneLineUnlessCaptured) {
    if (std::filesystem::exists("/run/systemd/journal/socket"))
        GTEST_SKIP() << "lines go to the journal here";
    const SystemLog log("com.sorabeni.test", "Console");

    testing::internal::CaptureStderr();
    log.warning("disk \"full\"\nretrying");
    // The quotes stay as they are, while the inner line break becomes a backslash and an n, so one
    // message remains one line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "warning [com.sorabeni.test:Console] disk \"full\"\\nretrying\n");

    // Must start after the first check, which needs its line to be written out.
    const LogCapture capture;
    testing::internal::CaptureStderr();
    log.error("quiet");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"quiet"});
}

// Per-block traces are logged at debug level: by default they stay out of the log, yet a capture
// still reads them, and lowering the threshold lets them through.
TEST(SystemLog, LinesBelowTheThresholdReachOnlyCaptures) {
    if (std::filesystem::exists("/run/systemd/journal/socket"))
        GTEST_SKIP() << "lines go to the journal here";
    // The cases and the final reset both assume info as the starting level.
    ASSERT_EQ(logThreshold(), LogLevel::info);
    const SystemLog log("com.sorabeni.test", "Console");
    const struct {
        LogLevel threshold;
        LogLevel level;
        const char* written;
    } cases[] = {
        {LogLevel::info, LogLevel::debug, ""},
        {LogLevel::info, LogLevel::info, "info [com.sorabeni.test:Console] line\n"},
        {LogLevel::debug, LogLevel::debug, "debug [com.sorabeni.test:Console] line\n"},
        {LogLevel::error, LogLevel::warning, ""},
        {LogLevel::error, LogLevel::fault, "fault [com.sorabeni.test:Console] line\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(toRaw(c.threshold)) + " " + std::string(toRaw(c.level)));
        setLogThreshold(c.threshold);
        testing::internal::CaptureStderr();
        log.log(c.level, "line");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.written);

        // Created after the standard error check and destroyed at the end of each round; if it
        // lived longer, the next round's line would not be written.
        const LogCapture capture;
        log.log(c.level, "captured");
        EXPECT_EQ(capture.records(),
                  (std::vector<LogRecord>{{"com.sorabeni.test", "Console", c.level, "captured"}}));
    }
    // The loop uses EXPECT, not ASSERT, so a failed case still gets here and later tests find the
    // usual threshold.
    setLogThreshold(LogLevel::info);
}

} // namespace
} // namespace platform::system
