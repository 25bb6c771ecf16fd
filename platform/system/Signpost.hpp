#pragma once

// Signposts: named begin and end marks of intervals, for tracing where time goes (the stand-in
// for the platform's signposter). Each mark is a debug line on the system log under the
// signposter's subsystem and category, carrying the interval's name and identifier, so that the
// two ends of one interval can be paired when reading the log.

#include "platform/system/SystemLog.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::system {

class Signposter {
public:
    Signposter(std::string subsystem, std::string category);

    // Signposts are always recorded here; kept so callers can skip building messages.
    [[nodiscard]] bool isEnabled() const noexcept { return true; }
    // A new identifier, unique within the process.
    [[nodiscard]] std::uint64_t makeSignpostID() const noexcept;
    void emitBegin(std::string_view name, std::uint64_t id, std::string_view message = {}) const;
    void emitEnd(std::string_view name, std::uint64_t id, std::string_view message = {}) const;

private:
    SystemLog log_;
};

} // namespace platform::system
