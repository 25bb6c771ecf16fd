/*
 * Puts the category in brackets before the message and hands the finished line to one shared log
 * object; the helpers differ in the level they use.
 */
#include "app/core/AppLog.hpp"

#include "platform/system/SystemLog.hpp"

#include <string>

namespace sorabeni {

namespace {

// Created on first use. The language makes this initialization thread-safe, so first messages from
// several threads still share one object.
const platform::system::SystemLog& appLog() {
    static const platform::system::SystemLog log("com.sorabeni.app", "SorabeniLogger");
    return log;
}

std::string bracketed(std::string_view category, std::string_view message) {
    std::string line;
    // The 3 counts "[", "]" and the space: category "AppState" and message "start" need 8 + 5 + 3
    // = 16 bytes.
    line.reserve(category.size() + message.size() + 3);
    line += '[';
    line += category;
    line += "] ";
    line += message;
    return line;
}

} // namespace

void logMessage(std::string_view category, std::string_view message) {
    appLog().notice(bracketed(category, message));
}

void logDebug(std::string_view category, std::string_view message) {
    appLog().debug(bracketed(category, message));
}

void logAt(platform::system::LogLevel level, std::string_view category, std::string_view message) {
    appLog().log(level, bracketed(category, message));
}

void logError(std::string_view category, std::string_view message) {
    appLog().error(bracketed(category, message));
}

void logError(std::string_view category, std::string_view message, const std::exception& error) {
    appLog().error(bracketed(category, message) + " \u2014 " + error.what());
}

} // namespace sorabeni
