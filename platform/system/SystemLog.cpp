#include "platform/system/SystemLog.hpp"

#include "platform/system/LogThreshold.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <utility>

#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

namespace platform::system {

namespace {

struct CaptureBuffer {
    mutable std::mutex mutex;
    std::vector<LogRecord> records; // guarded by mutex
};

// The captures alive now. Made on first use and never destroyed, so that a line logged from
// another static object's destructor at exit still finds it.
struct CaptureRegistry {
    std::mutex mutex;
    std::vector<CaptureBuffer*> captures; // guarded by mutex; not owned
};

CaptureRegistry& captureRegistry() {
    static CaptureRegistry& registry = *new CaptureRegistry();
    return registry;
}

// Returns whether at least one capture took the line.
bool deliverToCaptures(const SystemLog& log, LogLevel level, std::string_view message) {
    auto& registry = captureRegistry();
    std::scoped_lock lock(registry.mutex);
    if (registry.captures.empty()) return false;
    const LogRecord record{log.subsystem(), log.category(), level, std::string(message)};
    for (CaptureBuffer* capture : registry.captures) {
        std::scoped_lock captureLock(capture->mutex);
        capture->records.push_back(record);
    }
    return true;
}

std::atomic<LogLevel>& threshold() {
    static std::atomic<LogLevel> level{LogLevel::info};
    return level;
}

bool journalSocketExists() {
    static const bool exists = ::access("/run/systemd/journal/socket", F_OK) == 0;
    return exists;
}

int journalPriority(LogLevel level) {
    switch (level) {
    case LogLevel::debug:
        return 7; // LOG_DEBUG
    case LogLevel::info:
        return 6; // LOG_INFO
    case LogLevel::notice:
        return 5; // LOG_NOTICE
    case LogLevel::warning:
        return 4; // LOG_WARNING
    case LogLevel::error:
        return 3; // LOG_ERR
    case LogLevel::fault:
        return 2; // LOG_CRIT
    }
    return 5;
}

bool sendToJournal(const SystemLog& log, LogLevel level, std::string_view message) {
    // sd_journal_sendv takes the fields as they are: no format string, so any byte of the
    // message is safe.
    const std::string fields[] = {
        "MESSAGE=" + std::string(message),
        "PRIORITY=" + std::to_string(journalPriority(level)),
        "SUBSYSTEM=" + log.subsystem(),
        "CATEGORY=" + log.category(),
    };
    iovec vectors[std::size(fields)];
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        vectors[i].iov_base = const_cast<char*>(fields[i].data());
        vectors[i].iov_len = fields[i].size();
    }
    return ::sd_journal_sendv(vectors, static_cast<int>(std::size(vectors))) >= 0;
}

void writeToStandardError(const SystemLog& log, LogLevel level, std::string_view message) {
    std::string line;
    line.reserve(message.size() + log.subsystem().size() + log.category().size() + 16);
    line.append(toRaw(level)).append(" [").append(log.subsystem()).append(":").append(log.category());
    line.append("] ");
    // One record, one line: a line break inside the message is written as "\n".
    for (const char c : message) {
        if (c == '\n')
            line.append("\\n");
        else
            line += c;
    }
    line += '\n';
    // One write call per line (retried only when partial), so lines of concurrent threads do not mix.
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return; // nowhere left to report a failing standard error
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

} // namespace

std::string_view toRaw(LogLevel level) noexcept {
    switch (level) {
    case LogLevel::debug:
        return "debug";
    case LogLevel::info:
        return "info";
    case LogLevel::notice:
        return "notice";
    case LogLevel::warning:
        return "warning";
    case LogLevel::error:
        return "error";
    case LogLevel::fault:
        return "fault";
    }
    return "notice";
}

std::optional<LogLevel> logLevelFromRaw(std::string_view raw) noexcept {
    for (const LogLevel level : {LogLevel::debug, LogLevel::info, LogLevel::notice, LogLevel::warning,
                                 LogLevel::error, LogLevel::fault}) {
        if (toRaw(level) == raw) return level;
    }
    return std::nullopt;
}

LogLevel logThreshold() noexcept {
    return threshold().load(std::memory_order_relaxed);
}

void setLogThreshold(LogLevel level) noexcept {
    threshold().store(level, std::memory_order_relaxed);
}

SystemLog::SystemLog(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void SystemLog::log(LogLevel level, std::string_view message) const {
    const bool captured = deliverToCaptures(*this, level, message);
    if (level < logThreshold()) return;
    if (journalSocketExists() && sendToJournal(*this, level, message)) return;
    // While a test captures the log, its lines are read from the capture: keep standard error quiet.
    if (!captured) writeToStandardError(*this, level, message);
}

struct LogCapture::Impl {
    CaptureBuffer buffer;
};

LogCapture::LogCapture() : impl_(std::make_unique<Impl>()) {
    auto& registry = captureRegistry();
    std::scoped_lock lock(registry.mutex);
    registry.captures.push_back(&impl_->buffer);
}

LogCapture::~LogCapture() {
    auto& registry = captureRegistry();
    std::scoped_lock lock(registry.mutex);
    std::erase(registry.captures, &impl_->buffer);
}

std::vector<LogRecord> LogCapture::records() const {
    std::scoped_lock lock(impl_->buffer.mutex);
    return impl_->buffer.records;
}

std::vector<std::string> LogCapture::messages() const {
    std::scoped_lock lock(impl_->buffer.mutex);
    std::vector<std::string> messages;
    messages.reserve(impl_->buffer.records.size());
    for (const auto& record : impl_->buffer.records) messages.push_back(record.message);
    return messages;
}

void LogCapture::clear() {
    std::scoped_lock lock(impl_->buffer.mutex);
    impl_->buffer.records.clear();
}

} // namespace platform::system
