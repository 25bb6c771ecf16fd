#pragma once

// The speech package's one log channel. Messages pass a process-wide threshold, then go to the
// callback when one is set, otherwise to the system log (category "Quorin").
//
//   quorincore::Logging::shared().setLogLevel(quorincore::Logging::LogLevel::info);
//   quorincore::Logging::info({"Loaded", modelCount, "models"});   // "Loaded 3 models"
//   quorincore::Logging::debug("only at debug level");
//
// Items are turned into text only when the message passes the level. Every operation may be
// called from any thread.

#include "platform/system/SystemLog.hpp"

#include <atomic>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace quorincore {

namespace detail {

template <typename T>
concept HasFreeDescription = requires(const T& value) {
    { description(value) } -> std::convertible_to<std::string_view>;
};

template <typename T>
concept HasMemberDescription = requires(const T& value) {
    { value.description() } -> std::convertible_to<std::string>;
};

void appendFloatingText(double value, bool isSinglePrecision, std::string& out);

// The text of a value as printing it would give: strings as they are, numbers in their shortest
// exact form (a whole double keeps ".0"), Booleans as true/false, absent optionals as "nil",
// errors by their description.
template <typename T>
void appendLogText(const T& value, std::string& out) {
    if constexpr (std::is_same_v<T, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_same_v<T, char>) {
        out += value;
    } else if constexpr (std::is_integral_v<T>) {
        out += std::to_string(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        appendFloatingText(static_cast<double>(value), std::is_same_v<T, float>, out);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        out += std::string_view(value);
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        out += value.string();
    } else if constexpr (HasFreeDescription<T>) {
        out += description(value);
    } else if constexpr (HasMemberDescription<T>) {
        out += value.description();
    } else if constexpr (std::is_base_of_v<std::exception, T>) {
        out += value.what();
    } else if constexpr (requires {
                             value.has_value();
                             *value;
                         }) {
        if (value.has_value()) {
            appendLogText(*value, out);
        } else {
            out += "nil";
        }
    } else {
        std::ostringstream stream;
        stream << value;
        out += stream.str();
    }
}

} // namespace detail

// One item of a message. It refers to the caller's value, which lives until the end of the
// logging call, and formats it on demand. Implicit on purpose: callers write plain values.
class LogItem {
public:
    template <typename T>
    LogItem(const T& value) noexcept { // NOLINT(google-explicit-constructor)
        if constexpr (std::is_array_v<T> || std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
            value_ = static_cast<const char*>(value);
            append_ = &appendCString;
        } else {
            value_ = &value;
            append_ = &appendAs<T>;
        }
    }

    void appendTo(std::string& out) const { append_(value_, out); }

private:
    static void appendCString(const void* value, std::string& out) {
        if (value != nullptr) out += static_cast<const char*>(value);
    }
    template <typename T>
    static void appendAs(const void* value, std::string& out) {
        detail::appendLogText(*static_cast<const T*>(value), out);
    }

    const void* value_ = nullptr;
    void (*append_)(const void*, std::string&) = nullptr;
};

class Logging {
public:
    enum class LogLevel : int64_t { debug = 1, info = 2, error = 3, none = 4 };

    [[nodiscard]] static int64_t toRaw(LogLevel level) noexcept { return static_cast<int64_t>(level); }
    // 1 to 4 make a level; anything else (0 included) makes none.
    [[nodiscard]] static std::optional<LogLevel> fromRaw(int64_t raw) noexcept;

    using LoggingCallback = std::function<void(const std::string& message)>;

    // The process-wide instance, made on first use; it starts at level none with no callback.
    [[nodiscard]] static Logging& shared();

    Logging(const Logging&) = delete;
    Logging& operator=(const Logging&) = delete;
    Logging(Logging&&) = delete;
    Logging& operator=(Logging&&) = delete;
    ~Logging() = default;

    [[nodiscard]] LogLevel logLevel() const noexcept { return logLevel_.load(std::memory_order_relaxed); }
    void setLogLevel(LogLevel level) noexcept { logLevel_.store(level, std::memory_order_relaxed); }

    [[nodiscard]] LoggingCallback loggingCallback() const;
    // While a callback is set, it receives every message that passes the level, on the logging
    // thread, and the system log receives nothing. An empty function removes it.
    void setLoggingCallback(LoggingCallback callback);

    // Written through shared() when its level lets the message's level through: debug only at
    // debug; info at debug or info; error unless none. The items' texts are joined with
    // `separator`; `terminator` is accepted and never added.
    static void debug(const LogItem& item);
    static void debug(std::initializer_list<LogItem> items, std::string_view separator = " ",
                      std::string_view terminator = "\n");
    static void info(const LogItem& item);
    static void info(std::initializer_list<LogItem> items, std::string_view separator = " ",
                     std::string_view terminator = "\n");
    static void error(const LogItem& item);
    static void error(std::initializer_list<LogItem> items, std::string_view separator = " ",
                      std::string_view terminator = "\n");

    // Writes whatever the level: to the callback when set, else to the system log with `type`.
    void log(std::initializer_list<LogItem> items, std::string_view separator, std::string_view terminator,
             platform::system::LogLevel type) const;

    // "%8.2f ms / %6.0f runs (%8.2f ms/run) %5.2f%%" of the time in milliseconds, the runs, the
    // time per run (0 when runs is not above 0) and the share of `totalMilliseconds` in percent.
    [[nodiscard]] static std::string formatTimingLine(double timeSeconds, double runs,
                                                      double totalMilliseconds);

    // Logs "<message> - Memory usage: <N> MB" at debug level, N being currentMemoryUsage().
    static void logMemoryUsage(std::string_view message);

    // The resident memory of the process in whole mebibytes (rounded down); 0 when unknown.
    [[nodiscard]] static int64_t currentMemoryUsage();

private:
    Logging();
    static void logAtLevel(LogLevel messageLevel, std::initializer_list<LogItem> items,
                           std::string_view separator, std::string_view terminator);

    std::atomic<LogLevel> logLevel_{LogLevel::none};
    mutable std::mutex mutex_;
    LoggingCallback loggingCallback_; // guarded by mutex_
    platform::system::SystemLog logger_;
};

} // namespace quorincore
