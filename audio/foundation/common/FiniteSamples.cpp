/*
 * Converts doubles to floats with a defined result beyond the float range, and scans floats for
 * the first NaN or infinity to describe.
 */
#include "audio/foundation/common/FiniteSamples.hpp"

#include <cmath>
#include <cstddef>
#include <limits>

namespace corvandeli {

float narrowedToFloat(double value) noexcept {
    constexpr double largest = std::numeric_limits<float>::max();
    if (value > largest) return std::numeric_limits<float>::infinity();
    if (value < -largest) return -std::numeric_limits<float>::infinity();
    // NaN fails both comparisons above and arrives here, where the conversion keeps it NaN.
    return static_cast<float>(value);
}

std::optional<std::string> findNonFinite(std::span<const float> values, std::string_view what) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        const float value = values[i];
        if (std::isfinite(value)) continue;
        // NaN is tested first: it is not greater than 0 either, so it would otherwise be reported
        // as -infinity.
        const char* kind = std::isnan(value) ? "NaN" : value > 0 ? "+infinity" : "-infinity";
        return std::string(what) + " " + std::to_string(i) + " of " + std::to_string(values.size()) + " is " +
               kind;
    }
    return std::nullopt;
}

} // namespace corvandeli
