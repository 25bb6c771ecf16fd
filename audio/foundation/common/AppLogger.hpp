#pragma once

// The audio package's logger: a system-log handle with a subsystem and a category. Warnings,
// errors and faults are also mirrored as one line on standard error by LogConsole. A program
// with a log of its own installs a sink (AppLogger::setSink): every line then goes there alone,
// and nothing of the package reaches standard error.
//
//   const AppLogger logger("AudioConverter");
//   logger.warning("resampling fell back to averaging");
//
// AppLogger values never change after construction and may be used from any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system/SystemLog.hpp"

namespace corvandeli {

class AppLogger {
public:
    enum class Level : int64_t { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

    // Nothing for a raw value outside 0...5.
    [[nodiscard]] static std::optional<Level> levelFromRaw(int64_t raw) noexcept;
    [[nodiscard]] static constexpr int64_t toRaw(Level level) noexcept { return static_cast<int64_t>(level); }

    // The process-wide subsystem of loggers made from a category alone; read when such a logger is
    // made, so a later change leaves existing loggers as they are. Initially "com.quillandrovane".
    // Not synchronised: set it before loggers are made on other threads.
    [[nodiscard]] static std::string defaultSubsystem();
    static void setDefaultSubsystem(std::string subsystem);

    // Where the lines of every logger go instead of the system log and the standard-error
    // mirrors (LogConsole's and the offline diarizer's profiling lines), with their level and
    // category. Called on the logging thread, without a lock held; it must not fail.
    using Sink = std::function<void(Level level, std::string_view category, std::string_view message)>;
    // Installs `sink` for the whole process; an empty one removes it. Thread-safe: a line logged
    // meanwhile goes to the old sink or the new one, whole.
    static void setSink(Sink sink);
    // Whether a sink takes the lines: the standard-error mirrors stay silent then.
    [[nodiscard]] static bool hasSink();

    explicit AppLogger(std::string category);
    AppLogger(std::string subsystem, std::string category);

    [[nodiscard]] const platform::system::SystemLog& osLogger() const noexcept { return osLogger_; }
    [[nodiscard]] const std::string& subsystem() const noexcept { return osLogger_.subsystem(); }
    [[nodiscard]] const std::string& category() const noexcept { return osLogger_.category(); }

    // Never fails. To the sink when one is installed; else to the system log, and for warnings,
    // errors and faults to the mirror too.
    void log(Level level, std::string_view message) const;
    void debug(std::string_view message) const { log(Level::debug, message); }
    void info(std::string_view message) const { log(Level::info, message); }
    void notice(std::string_view message) const { log(Level::notice, message); }
    void warning(std::string_view message) const { log(Level::warning, message); }
    void error(std::string_view message) const { log(Level::error, message); }
    void fault(std::string_view message) const { log(Level::fault, message); }

private:
    platform::system::SystemLog osLogger_;
};

// The standard-error mirror. Each line is written with a single write call and no lock:
// "[HH:mm:ss.SSS] [WARN] [Corvandeli.<category>] <message>\n".
class LogConsole {
public:
    LogConsole() = delete;
    // On a failed write, prints "Failed to write to stderr: <reason>" on standard output.
    static void write(AppLogger::Level level, std::string_view category, std::string_view message);
    // The mirror line's word for a level: "DEBUG", "INFO", "NOTICE", "WARN", "ERROR", "FAULT".
    [[nodiscard]] static std::string_view levelWord(AppLogger::Level level) noexcept;
};

} // namespace corvandeli
