/*
 * Turns a list of items into one text and hands it to a callback or the system log. The level
 * helpers funnel into logAtLevel, which drops a message below the shared threshold before its
 * items are formatted; calling log directly skips that test. The threshold is an atomic read
 * without the lock, while the callback is guarded by the mutex and copied out before use. Separate
 * helpers build a timing line and read resident memory.
 */
#include "speech/core/Logging.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace quorincore {

namespace {

// The application's bundle identifier stands for the main bundle's identifier of the platform.
constexpr const char* kBundleIdentifier = "com.sorabeni.app";
constexpr const char* kCategory = "Quorin";

// Separators go between items, including empty ones: "a", "" and "b" joined with "," give "a,,b".
// An empty list gives an empty text.
std::string joined(std::initializer_list<LogItem> items, std::string_view separator) {
    std::string text;
    bool first = true;
    for (const auto& item : items) {
        if (!first) text += separator;
        first = false;
        item.appendTo(text);
    }
    return text;
}

platform::system::LogLevel systemLogType(Logging::LogLevel level) {
    switch (level) {
    case Logging::LogLevel::debug:
        return platform::system::LogLevel::debug;
    case Logging::LogLevel::info:
        return platform::system::LogLevel::info;
    case Logging::LogLevel::error:
    // The level helpers pass only debug, info or error, so none is just a threshold; it shares the
    // error mapping to keep the switch complete.
    case Logging::LogLevel::none:
        break;
    }
    return platform::system::LogLevel::error;
}

} // namespace

namespace detail {

void appendFloatingText(double value, bool isSinglePrecision, std::string& out) {
    // NaN and infinity return early, because the ".0" rule at the end would otherwise turn them
    // into "nan.0" and "inf.0".
    if (std::isnan(value)) {
        out += "nan";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    std::array<char, 64> buffer{};
    // The float overload finds the shortest digits for single precision: 0.1f gives "0.1", where
    // the same value as a double would give "0.10000000149011612".
    const auto result =
        isSinglePrecision
            ? std::to_chars(buffer.data(), buffer.data() + buffer.size(), static_cast<float>(value))
            : std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    // to_chars writes no terminator, so the length comes from the end pointer it returns.
    const std::string_view text(buffer.data(), static_cast<size_t>(result.ptr - buffer.data()));
    out += text;
    // A whole number still reads as a floating-point one ("1.0", not "1").
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

} // namespace detail

std::optional<Logging::LogLevel> Logging::fromRaw(int64_t raw) noexcept {
    // Checked before the cast, since static_cast would also accept numbers that name no level.
    if (raw < 1 || raw > 4) return std::nullopt;
    return static_cast<LogLevel>(raw);
}

Logging::Logging() : logger_(kBundleIdentifier, kCategory) {}

Logging& Logging::shared() {
    // The language makes this initialization thread-safe, so concurrent first calls get the same
    // instance.
    static Logging instance;
    return instance;
}

Logging::LoggingCallback Logging::loggingCallback() const {
    const std::scoped_lock lock(mutex_);
    return loggingCallback_;
}

void Logging::setLoggingCallback(LoggingCallback callback) {
    const std::scoped_lock lock(mutex_);
    loggingCallback_ = std::move(callback);
}

void Logging::log(std::initializer_list<LogItem> items, std::string_view separator,
                  std::string_view /*terminator: never part of the text*/,
                  platform::system::LogLevel type) const {
    const std::string text = joined(items, separator);
    // Works on a copy with the mutex released. A callback that logs or replaces the callback would
    // otherwise lock the same non-recursive mutex again.
    const LoggingCallback callback = loggingCallback();
    if (callback) {
        callback(text);
    } else {
        logger_.log(type, text);
    }
}

void Logging::logAtLevel(LogLevel messageLevel, std::initializer_list<LogItem> items,
                         std::string_view separator, std::string_view terminator) {
    const Logging& logging = shared();
    // A higher threshold drops more: at info (2), debug (1) is dropped and error (3) passes. At
    // none (4) even errors are dropped.
    if (toRaw(logging.logLevel()) > toRaw(messageLevel)) return;
    logging.log(items, separator, terminator, systemLogType(messageLevel));
}

void Logging::debug(const LogItem& item) {
    logAtLevel(LogLevel::debug, {item}, " ", "\n");
}
void Logging::debug(std::initializer_list<LogItem> items, std::string_view separator,
                    std::string_view terminator) {
    logAtLevel(LogLevel::debug, items, separator, terminator);
}
void Logging::info(const LogItem& item) {
    logAtLevel(LogLevel::info, {item}, " ", "\n");
}
void Logging::info(std::initializer_list<LogItem> items, std::string_view separator,
                   std::string_view terminator) {
    logAtLevel(LogLevel::info, items, separator, terminator);
}
void Logging::error(const LogItem& item) {
    logAtLevel(LogLevel::error, {item}, " ", "\n");
}
void Logging::error(std::initializer_list<LogItem> items, std::string_view separator,
                    std::string_view terminator) {
    logAtLevel(LogLevel::error, items, separator, terminator);
}

// For 0.5 seconds, 10 runs and a total of 2000 ms, the line shows 500.00 ms, 50.00 ms/run and
// 25.00%. The field widths are minimums, so larger numbers lengthen the line instead of being cut.
std::string Logging::formatTimingLine(double timeSeconds, double runs, double totalMilliseconds) {
    const double milliseconds = timeSeconds * 1000.0;
    const double perRun = runs > 0 ? milliseconds / runs : 0.0;
    const double percent = milliseconds / totalMilliseconds * 100.0;
    std::array<char, 256> buffer{};
    const int length =
        std::snprintf(buffer.data(), buffer.size(), "%8.2f ms / %6.0f runs (%8.2f ms/run) %5.2f%%",
                      milliseconds, runs, perRun, percent);
    if (length < 0) return {};
    // snprintf returns the full length without the terminator even when it had to cut the text, so
    // only a length below 256 means the buffer holds everything.
    if (static_cast<size_t>(length) < buffer.size())
        return std::string(buffer.data(), static_cast<size_t>(length));
    // Huge values need more room than the usual line.
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), "%8.2f ms / %6.0f runs (%8.2f ms/run) %5.2f%%", milliseconds,
                  runs, perRun, percent);
    // Drops the extra character that gave snprintf room for its terminator.
    text.resize(static_cast<size_t>(length));
    return text;
}

int64_t Logging::currentMemoryUsage() {
    std::ifstream statm("/proc/self/statm");
    int64_t totalPages = 0;
    int64_t residentPages = 0;
    // The first two fields of statm are total and resident pages; the total is read only to get
    // past it. A file that cannot be opened or parsed fails the extraction and gives 0.
    if (!(statm >> totalPages >> residentPages) || residentPages < 0) return 0;
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pageSize <= 0) return 0;
    // Shifting right by 20 divides by 1048576: 25700 pages of 4096 bytes are 105267200 bytes,
    // which gives 100.
    return (residentPages * static_cast<int64_t>(pageSize)) >> 20;
}

void Logging::logMemoryUsage(std::string_view message) {
    // Queried before the level test, like every call of this operation.
    const int64_t megabytes = currentMemoryUsage();
    const std::string line = std::string(message) + " - Memory usage: " + std::to_string(megabytes) + " MB";
    debug(line);
}

} // namespace quorincore
