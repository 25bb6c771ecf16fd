#include "app/session/AudioPackageLog.hpp"

#include "audio/foundation/common/AppLogger.hpp"
#include "platform/system/SystemLog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorabeni {
namespace {

using platform::system::LogLevel;
using platform::system::LogRecord;

// Routed, each line of the audio package is one line of the program's log at its own level, named
// after the package and its component; nothing of it reaches standard error, where the package
// would mirror its warnings, errors and faults.
TEST(AudioPackageLog, EachLineIsOneLineOfTheProgramsLogAtItsLevel) {
    using Level = corvandeli::AppLogger::Level;
    const struct {
        Level level;
        LogLevel logged;
    } cases[] = {
        {Level::debug, LogLevel::debug},   {Level::info, LogLevel::info},
        {Level::notice, LogLevel::notice}, {Level::warning, LogLevel::warning},
        {Level::error, LogLevel::error},   {Level::fault, LogLevel::fault},
    };
    routeAudioPackageLog();
    const corvandeli::AppLogger logger("OfflineDiarizer");
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.level));
        platform::system::LogCapture capture;
        ::testing::internal::CaptureStderr();
        logger.log(c.level, "Initial offline diarizer model load failed: offline");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        const std::vector<LogRecord> expected{{"com.sorabeni.app", "SorabeniLogger", c.logged,
                                               "[Corvandeli.OfflineDiarizer] Initial offline diarizer model "
                                               "load failed: offline"}};
        EXPECT_EQ(capture.records(), expected);
    }
    removeAudioPackageLogRoute();
    platform::system::LogCapture capture;
    logger.notice("unrouted");
    const std::vector<LogRecord> unrouted{
        {corvandeli::AppLogger::defaultSubsystem(), "OfflineDiarizer", LogLevel::notice, "unrouted"}};
    EXPECT_EQ(capture.records(), unrouted);
}

} // namespace
} // namespace sorabeni
