#pragma once

// Internet date-times ("2024-01-02T03:04:05Z", "2024-01-02T03:04:05.123Z") as JSON files store
// them.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace platform::system {

// Writes UTC with "Z"; reads "Z" or an offset "+09:00"/"-05:30". Fractional seconds are all or
// nothing: without them a text that has a fraction does not parse, and with them a text that
// lacks one does not parse either. The default (without) is also what JSON readers of ISO 8601
// dates accept, so a fraction in such a file is an error, not something to skip.
// Stateless; safe to use from several threads.
class ISO8601DateFormatter {
public:
    enum class FractionalSeconds { without, with };

    explicit ISO8601DateFormatter(FractionalSeconds fractionalSeconds = FractionalSeconds::without)
        : fractionalSeconds_(fractionalSeconds) {}

    // Fractions are written as milliseconds, truncated.
    [[nodiscard]] std::string string(std::chrono::system_clock::time_point date) const;
    // nullopt when the text is no internet date-time in this formatter's form, names an invalid
    // date or time, or lies outside the range of time_point. Fractions beyond nanoseconds are
    // truncated.
    [[nodiscard]] std::optional<std::chrono::system_clock::time_point> date(std::string_view text) const;

private:
    FractionalSeconds fractionalSeconds_;
};

} // namespace platform::system
