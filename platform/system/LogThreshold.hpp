#pragma once

// The system log's threshold: lines below it are not written to the journal or standard error
// (info at first), so traces of per-block work at debug level cost nothing unless asked for. A
// LogCapture still gets every line, whatever its level.
//
//   if (const auto level = platform::system::logLevelFromRaw("debug"))
//       platform::system::setLogThreshold(*level);

#include "platform/system/SystemLog.hpp"

#include <optional>
#include <string_view>

namespace platform::system {

// The level of a raw name ("debug" ... "fault"); nullopt for any other text.
[[nodiscard]] std::optional<LogLevel> logLevelFromRaw(std::string_view raw) noexcept;

// The lowest level written to the journal or standard error, for the whole process. Callable from
// any thread; a change applies to the lines logged after it.
[[nodiscard]] LogLevel logThreshold() noexcept;
void setLogThreshold(LogLevel level) noexcept;

} // namespace platform::system
