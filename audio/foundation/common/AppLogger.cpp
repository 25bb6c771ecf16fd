/*
 * Sends each log line either to the host's sink or to the system log, with the three highest
 * levels mirrored on standard error. The process shares one sink slot behind a mutex and one
 * default subsystem without a lock. Logging takes a counted reference to the sink under the mutex
 * and calls it after the mutex is free, so replacing the sink meanwhile cannot destroy one that is
 * running.
 */
#include "audio/foundation/common/AppLogger.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include <unistd.h>

#include "platform/system/DateFormatter.hpp"

namespace corvandeli {

namespace {

std::string& defaultSubsystemStorage() {
    // Being local to the function, it is constructed on first use, so loggers that are static
    // objects in other files can read it during start-up.
    static std::string subsystem = "com.quillandrovane";
    return subsystem;
}

// The host's sink. Made on first use and never destroyed, so that a line logged from another
// static object's destructor at exit still finds it.
struct SinkSlot {
    std::mutex mutex;
    std::shared_ptr<const AppLogger::Sink> sink; // guarded by mutex
};

SinkSlot& sinkSlot() {
    static SinkSlot& slot = *new SinkSlot();
    return slot;
}

// Returns a counted copy, not a reference: the caller runs the sink without the lock, so a sink
// may itself call setSink.
std::shared_ptr<const AppLogger::Sink> installedSink() {
    SinkSlot& slot = sinkSlot();
    std::scoped_lock lock(slot.mutex);
    return slot.sink;
}

platform::system::LogLevel systemLevel(AppLogger::Level level) {
    using platform::system::LogLevel;
    switch (level) {
    case AppLogger::Level::debug:
        return LogLevel::debug;
    case AppLogger::Level::info:
        return LogLevel::info;
    case AppLogger::Level::notice:
        return LogLevel::notice;
    // Warnings go to the system log with the error type; only the mirror says "WARN".
    case AppLogger::Level::warning:
        return LogLevel::error;
    case AppLogger::Level::error:
        return LogLevel::error;
    case AppLogger::Level::fault:
        return LogLevel::fault;
    }
    return LogLevel::notice;
}

} // namespace

std::optional<AppLogger::Level> AppLogger::levelFromRaw(int64_t raw) noexcept {
    // The bounds repeat the first and last Level values and must move with them: 5 gives fault, 6
    // gives nothing.
    if (raw < 0 || raw > 5) return std::nullopt;
    return static_cast<Level>(raw);
}

std::string AppLogger::defaultSubsystem() {
    return defaultSubsystemStorage();
}

void AppLogger::setDefaultSubsystem(std::string subsystem) {
    defaultSubsystemStorage() = std::move(subsystem);
}

void AppLogger::setSink(Sink sink) {
    // An empty function becomes a null pointer, the state that log() reads as no sink.
    auto installed = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    SinkSlot& slot = sinkSlot();
    std::scoped_lock lock(slot.mutex);
    // The old sink is released after the lock, by `installed`, in case its end logs.
    slot.sink.swap(installed);
}

bool AppLogger::hasSink() {
    return installedSink() != nullptr;
}

AppLogger::AppLogger(std::string category) : AppLogger(defaultSubsystem(), std::move(category)) {}

AppLogger::AppLogger(std::string subsystem, std::string category)
    : osLogger_(std::move(subsystem), std::move(category)) {}

void AppLogger::log(Level level, std::string_view message) const {
    if (const auto sink = installedSink()) {
        (*sink)(level, category(), message);
        return;
    }
    osLogger_.log(systemLevel(level), message);
    if (level == Level::warning || level == Level::error || level == Level::fault) {
        LogConsole::write(level, category(), message);
    }
}

std::string_view LogConsole::levelWord(AppLogger::Level level) noexcept {
    switch (level) {
    case AppLogger::Level::debug:
        return "DEBUG";
    case AppLogger::Level::info:
        return "INFO";
    case AppLogger::Level::notice:
        return "NOTICE";
    case AppLogger::Level::warning:
        return "WARN";
    case AppLogger::Level::error:
        return "ERROR";
    case AppLogger::Level::fault:
        return "FAULT";
    }
    return "NOTICE";
}

void LogConsole::write(AppLogger::Level level, std::string_view category, std::string_view message) {
    std::string line;
    try {
        const platform::system::DateFormatter formatter("HH:mm:ss.SSS");
        line = "[" + formatter.string(std::chrono::system_clock::now()) + "] [";
    } catch (const std::exception&) {
        // Same width as a real stamp, so the level word still starts at the same column when
        // formatting the time throws.
        line = "[--:--:--.---] [";
    }
    line += levelWord(level);
    line += "] [Corvandeli.";
    line += category;
    line += "] ";
    line += message;
    line += '\n';
    // The line is built first and goes out in one call, since separate writes for its parts could
    // interleave with lines from other threads.
    const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    if (written < 0) {
        // errno is read first, because printf may change it.
        const std::string reason = std::strerror(errno);
        std::printf("Failed to write to stderr: %s\n", reason.c_str());
        std::fflush(stdout);
    }
}

} // namespace corvandeli
