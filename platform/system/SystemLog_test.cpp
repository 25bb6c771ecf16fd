#include "platform/system/SystemLog.hpp"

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
    }
}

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
            for (int i = 0; i < 50; ++i) expected.push_back(std::to_string(t) + ":" + std::to_string(i));
            threads.emplace_back([t] {
                const SystemLog log("test", "Thread" + std::to_string(t));
                for (int i = 0; i < 50; ++i) log.info(std::to_string(t) + ":" + std::to_string(i));
            });
        }
    } // joined

    auto messages = capture.messages();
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
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "warning [com.sorabeni.test:Console] disk \"full\"\\nretrying\n");

    const LogCapture capture;
    testing::internal::CaptureStderr();
    log.error("quiet");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"quiet"});
}

} // namespace
} // namespace platform::system
