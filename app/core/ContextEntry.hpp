#pragma once

// One entry of the main window's meeting-context history, handed to the transcript writer at the
// end of a session.

#include "platform/system/Uuid.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace sorabeni {

struct ContextEntry {
    platform::system::Uuid id{};
    std::chrono::system_clock::time_point timestamp{}; // the entry's own time
    std::string text;
    // The span of the meeting that the context covers; either end may be unknown.
    std::optional<std::chrono::system_clock::time_point> startTime{};
    std::optional<std::chrono::system_clock::time_point> endTime{};
    bool operator==(const ContextEntry&) const = default;
};

} // namespace sorabeni
