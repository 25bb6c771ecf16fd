#pragma once

// The text of a caught error, for log lines and messages.

#include <exception>
#include <string>

namespace platform::system {

// `what()` of a std::exception, "unknown error" for anything else; "" for no error.
[[nodiscard]] std::string exceptionText(const std::exception_ptr& error);

} // namespace platform::system
