#include "app/session/AudioPackageLog.hpp"

#include "app/core/AppLog.hpp"
#include "audio/foundation/common/AppLogger.hpp"

#include <string>

namespace sorabeni {

namespace {

platform::system::LogLevel appLogLevel(corvandeli::AppLogger::Level level) {
    using Level = corvandeli::AppLogger::Level;
    using platform::system::LogLevel;
    switch (level) {
    case Level::debug:
        return LogLevel::debug;
    case Level::info:
        return LogLevel::info;
    case Level::notice:
        return LogLevel::notice;
    case Level::warning:
        return LogLevel::warning;
    case Level::error:
        return LogLevel::error;
    case Level::fault:
        return LogLevel::fault;
    }
    return LogLevel::notice;
}

} // namespace

void routeAudioPackageLog() {
    corvandeli::AppLogger::setSink(
        [](corvandeli::AppLogger::Level level, std::string_view category, std::string_view message) {
            // The package's name before the category, as its own mirror line has it, so the line
            // is told apart from the program's components of the same name.
            logAt(appLogLevel(level), "Corvandeli." + std::string(category), message);
        });
}

void removeAudioPackageLogRoute() {
    corvandeli::AppLogger::setSink({});
}

} // namespace sorabeni
