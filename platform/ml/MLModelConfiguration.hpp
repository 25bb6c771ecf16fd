#pragma once

// How a model is to be run. Compute units are recorded and reported; everything runs on the CPU.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::ml {

enum class MLComputeUnits : std::int64_t {
    cpuOnly = 0,
    cpuAndGPU = 1,
    all = 2,
    cpuAndNeuralEngine = 3,
};

[[nodiscard]] constexpr std::int64_t toRaw(MLComputeUnits units) noexcept {
    return static_cast<std::int64_t>(units);
}
// Nothing for a raw value outside 0...3.
[[nodiscard]] std::optional<MLComputeUnits> computeUnitsFromRaw(std::int64_t raw) noexcept;

struct MLModelConfiguration {
    MLComputeUnits computeUnits = MLComputeUnits::all;
    bool allowLowPrecisionAccumulationOnGPU = false;
    // The program function to run; empty = "main" (or the only function).
    std::string functionName{};
    bool operator==(const MLModelConfiguration&) const = default;
};

} // namespace platform::ml
