#pragma once

// What the source files of AppState share: its log category, the recognisers' language codes and
// the logging of an error that background work handed back. Private to AppState's sources.

#include "app/core/AppLog.hpp"
#include "app/core/SessionTypes.hpp"

#include <exception>
#include <string>
#include <string_view>

namespace sorabeni::detail {

inline constexpr std::string_view kAppStateCategory = "AppState";

// The recognisers' code of `language`.
inline std::string languageCode(Language language) {
    return language == Language::english ? "en" : "ja";
}

// Logs `message` under "AppState" at error level, with the error's description when it is a
// std::exception.
inline void logAppStateFailure(std::string_view message, const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        logError(kAppStateCategory, message, e);
    } catch (...) {
        logError(kAppStateCategory, message);
    }
}

} // namespace sorabeni::detail
