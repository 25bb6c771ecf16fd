#pragma once

// The application's log helpers: one-line messages on the system log, subsystem
// "com.sorabeni.app", category "SorabeniLogger". The writing component's name is the bracketed
// first part of the message ("[AppState] ..."), not the channel's category. Callable from any
// thread.

#include "platform/system/SystemLog.hpp"

#include <exception>
#include <string_view>

namespace sorabeni {

// "[<category>] <message>" at the default (notice) level: starts, stops, outcomes, summaries.
void logMessage(std::string_view category, std::string_view message);

// "[<category>] <message>" at debug level: traces of work done per block, chunk or speaker turn,
// which the log leaves out unless its threshold is lowered.
void logDebug(std::string_view category, std::string_view message);

// "[<category>] <message>" at the level its writer chose: for lines that come with their own
// level, as the audio package's do.
void logAt(platform::system::LogLevel level, std::string_view category, std::string_view message);

// "[<category>] <message>" at error level; with an error, " — " and its description follow.
void logError(std::string_view category, std::string_view message);
void logError(std::string_view category, std::string_view message, const std::exception& error);

} // namespace sorabeni
