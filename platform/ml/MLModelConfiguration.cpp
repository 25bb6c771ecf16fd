/*
 * Converts a raw number to a compute-unit choice, range-checking before the cast.
 */
#include "platform/ml/MLModelConfiguration.hpp"

namespace platform::ml {

std::optional<MLComputeUnits> computeUnitsFromRaw(std::int64_t raw) noexcept {
    if (raw < 0 || raw > 3) return std::nullopt;
    return static_cast<MLComputeUnits>(raw);
}

} // namespace platform::ml
