#pragma once

// The system log: the systemd journal (subsystem and category as journal fields), or standard
// error when no journal is reachable. Tests install a LogCapture to read back exact lines.
//
//   platform::system::SystemLog log("com.sorabeni.app", "AppState");
//   log.notice("capture started");

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::system {

enum class LogLevel { debug, info, notice, warning, error, fault };

[[nodiscard]] std::string_view toRaw(LogLevel level) noexcept;

class SystemLog {
public:
    SystemLog(std::string subsystem, std::string category);

    void log(LogLevel level, std::string_view message) const;
    void debug(std::string_view message) const { log(LogLevel::debug, message); }
    void info(std::string_view message) const { log(LogLevel::info, message); }
    void notice(std::string_view message) const { log(LogLevel::notice, message); }
    void warning(std::string_view message) const { log(LogLevel::warning, message); }
    void error(std::string_view message) const { log(LogLevel::error, message); }
    void fault(std::string_view message) const { log(LogLevel::fault, message); }

    [[nodiscard]] const std::string& subsystem() const noexcept { return subsystem_; }
    [[nodiscard]] const std::string& category() const noexcept { return category_; }

private:
    std::string subsystem_;
    std::string category_;
};

struct LogRecord {
    std::string subsystem;
    std::string category;
    LogLevel level = LogLevel::notice;
    std::string message;
    bool operator==(const LogRecord&) const = default;
};

// While a LogCapture lives, every line logged from any thread is also recorded here.
// Captures nest; each sees the lines logged during its own lifetime. Thread-safe.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    [[nodiscard]] std::vector<LogRecord> records() const;
    // The message texts alone, in the order they were logged.
    [[nodiscard]] std::vector<std::string> messages() const;
    void clear();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_; // registered with the log sink until destruction
};

} // namespace platform::system
