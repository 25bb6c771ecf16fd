/*
 * Checks where a log line ends up: the system log, the standard-error mirror or an installed sink.
 * The tests log through real AppLogger objects or LogConsole, and read the result back from a
 * LogCapture, the sink or GoogleTest's capture of the standard streams. The sink, the default
 * subsystem and the standard-error descriptor belong to the whole process, so a test that changes
 * one puts it back before it ends.
 */
#include "audio/foundation/common/AppLogger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "platform/system/SystemLog.hpp"

namespace corvandeli {
namespace {

using Level = AppLogger::Level;

TEST(AppLogger, MirrorsOnlyWarningsErrorsAndFaultsWithTheirWords) {
    const struct {
        Level level;
        const char* mirrored; // nullptr: nothing on standard error
        platform::system::LogLevel systemLevel;
    } cases[] = {
        {Level::debug, nullptr, platform::system::LogLevel::debug},
        {Level::info, nullptr, platform::system::LogLevel::info},
        {Level::notice, nullptr, platform::system::LogLevel::notice},
        {Level::warning, "WARN", platform::system::LogLevel::error},
        {Level::error, "ERROR", platform::system::LogLevel::error},
        {Level::fault, "FAULT", platform::system::LogLevel::fault},
    };
    // A synthesis component's own subsystem never shows in the mirror line.
    const AppLogger logger("com.corvandeli.tts", "KokoroModelCache");
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.level));
        // Made anew for each level, so the count of one below covers this level's line alone.
        platform::system::LogCapture capture;
        testing::internal::CaptureStderr();
        logger.log(c.level, "message text");
        const std::string err = testing::internal::GetCapturedStderr();
        const auto records = capture.records();
        ASSERT_EQ(records.size(), 1U);
        EXPECT_EQ(records[0].level, c.systemLevel);
        EXPECT_EQ(records[0].subsystem, "com.corvandeli.tts");
        EXPECT_EQ(records[0].message, "message text");
        if (c.mirrored == nullptr) {
            EXPECT_EQ(err.find("message text"), std::string::npos);
        } else {
            // "[HH:mm:ss.SSS] " is 15 characters.
            ASSERT_GE(err.size(), 15U) << err;
            EXPECT_EQ(err[0], '[');
            // In "[12:34:56.789] " indexes 3 and 6 hold the colons, 9 the dot, and 13 and 14 the
            // closing bracket and the space; the digits depend on the clock and are left
            // unchecked.
            EXPECT_EQ(err.substr(3, 1) + err.substr(6, 1) + err.substr(9, 1) + err.substr(13, 2), "::.] ")
                << err;
            EXPECT_EQ(err.substr(15),
                      "[" + std::string(c.mirrored) + "] [Corvandeli.KokoroModelCache] message text\n");
        }
    }
}

// A host with a log of its own takes every line at its level, and nothing goes to the system log
// or to standard error beside it; without the sink, both are as before.
TEST(AppLogger, ASinkTakesEveryLineInPlaceOfTheSystemLogAndTheMirror) {
    using Line = std::tuple<Level, std::string, std::string>;
    std::vector<Line> taken;
    // The message views a temporary string of the loop below, so the texts are copied. The sink
    // refers to taken, which therefore has to outlive the installation.
    AppLogger::setSink([&taken](Level level, std::string_view category, std::string_view message) {
        taken.emplace_back(level, std::string(category), std::string(message));
    });
    EXPECT_TRUE(AppLogger::hasSink());
    const AppLogger logger("com.corvandeli.tts", "OfflineDiarizer");
    platform::system::LogCapture capture;
    testing::internal::CaptureStderr();
    for (const Level level :
         {Level::debug, Level::info, Level::notice, Level::warning, Level::error, Level::fault}) {
        logger.log(level, "line " + std::to_string(AppLogger::toRaw(level)));
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // Removed before the checks: the second half needs the normal route, and the sink must not
    // stay installed after taken is gone.
    AppLogger::setSink({});
    EXPECT_FALSE(AppLogger::hasSink());
    EXPECT_EQ(taken, (std::vector<Line>{{Level::debug, "OfflineDiarizer", "line 0"},
                                        {Level::info, "OfflineDiarizer", "line 1"},
                                        {Level::notice, "OfflineDiarizer", "line 2"},
                                        {Level::warning, "OfflineDiarizer", "line 3"},
                                        {Level::error, "OfflineDiarizer", "line 4"},
                                        {Level::fault, "OfflineDiarizer", "line 5"}}));
    EXPECT_TRUE(capture.records().empty()) << "the host's log has them already";
    EXPECT_EQ(err, "");

    testing::internal::CaptureStderr();
    logger.error("after");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[ERROR] [Corvandeli.OfflineDiarizer] after"),
              std::string::npos);
    // The capture has been open since before the loop, so this also shows that none of the six
    // sink lines reached the system log.
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"after"});
    EXPECT_EQ(taken.size(), 6U) << "a removed sink takes nothing more";
}

// Lines logged on other threads while the sink changes each reach exactly one sink.
TEST(AppLogger, ASinkChangedWhileOtherThreadsLogTakesEachLineOnce) {
    constexpr int kLinesPerThread = 2000;
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    // The returned sink holds a reference to its counter, so the counters are declared ahead of it
    // and outlive its installation.
    const auto counting = [](std::atomic<int>& count) {
        return [&count](Level, std::string_view, std::string_view) { count.fetch_add(1); };
    };
    AppLogger::setSink(counting(first));
    {
        // The threads are joined when this block ends, before the sink is removed. A line logged
        // after the removal would reach neither counter.
        std::vector<std::jthread> writers;
        for (int t = 0; t < 2; ++t) {
            writers.emplace_back([] {
                const AppLogger logger("Writer");
                for (int i = 0; i < kLinesPerThread; ++i) logger.debug("line");
            });
        }
        AppLogger::setSink(counting(second));
    }
    AppLogger::setSink({});
    // How the lines divide between the sinks depends on scheduling, so the sum is checked: 2
    // threads of 2000 lines make 4000.
    EXPECT_EQ(first.load() + second.load(), 2 * kLinesPerThread);
}

TEST(AppLogger, EmptyMessageStillGivesAWholeLine) {
    testing::internal::CaptureStderr();
    LogConsole::write(Level::error, "Cat", "");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_GE(err.size(), 2U);
    // Compares the tail, since the time in front varies. The space before the line feed stays even
    // with no message.
    EXPECT_EQ(err.substr(err.size() - std::string("] [ERROR] [Corvandeli.Cat] \n").size()),
              "] [ERROR] [Corvandeli.Cat] \n");
}

TEST(AppLogger, DefaultSubsystemIsReadWhenALoggerIsMade) {
    const std::string before = AppLogger::defaultSubsystem();
    EXPECT_EQ(before, "com.quillandrovane");
    const AppLogger early("Early");
    AppLogger::setDefaultSubsystem("org.example.host");
    const AppLogger late("Late");
    EXPECT_EQ(early.subsystem(), "com.quillandrovane");
    EXPECT_EQ(late.subsystem(), "org.example.host");
    // The setting is process-wide, so it is restored for later tests, and for a repeated run of
    // this one, which expects the initial value.
    AppLogger::setDefaultSubsystem(before);
}

TEST(AppLogger, LevelsFromRawValues) {
    EXPECT_EQ(AppLogger::levelFromRaw(3), Level::warning);
    EXPECT_EQ(AppLogger::levelFromRaw(0), Level::debug);
    EXPECT_FALSE(AppLogger::levelFromRaw(6));
    EXPECT_FALSE(AppLogger::levelFromRaw(-1));
}

TEST(AppLogger, AFailedMirrorWriteIsReportedOnStandardOutput) {
    // Standard error closed for writing: the line cannot be written.
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    // Writing to a descriptor opened for reading fails, which gives write() a real error while the
    // descriptor stays open.
    const int readOnly = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(readOnly, 0);
    ::dup2(readOnly, STDERR_FILENO);
    testing::internal::CaptureStdout();
    LogConsole::write(Level::warning, "Cat", "lost");
    const std::string out = testing::internal::GetCapturedStdout();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(readOnly);
    // rfind from position 0 tests for a prefix; the reason after it is the system's own wording.
    EXPECT_EQ(out.rfind("Failed to write to stderr: ", 0), 0U) << out;
}

} // namespace
} // namespace corvandeli
