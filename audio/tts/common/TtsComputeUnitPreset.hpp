#pragma once

// Named ways of placing a synthesis model on the processors, for callers that let a user pick
// one by text (a command-line option, a configuration value).

#include <optional>
#include <string>
#include <string_view>

#include "platform/ml/MLModelConfiguration.hpp"

namespace corvandeli {

enum class TtsComputeUnitPreset { default_, allAne, cpuAndGpu, cpuOnly };

// Raw values "default", "allAne", "cpuAndGpu", "cpuOnly" (exact, case-sensitive).
[[nodiscard]] std::string_view toRaw(TtsComputeUnitPreset preset) noexcept;
[[nodiscard]] std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromRaw(std::string_view raw) noexcept;

// Every preset, in declaration order.
inline constexpr TtsComputeUnitPreset kAllTtsComputeUnitPresets[] = {
    TtsComputeUnitPreset::default_, TtsComputeUnitPreset::allAne, TtsComputeUnitPreset::cpuAndGpu,
    TtsComputeUnitPreset::cpuOnly};

// Lower-cases `text` (no trimming) and accepts "default"; "all-ane", "ane", "neural-engine";
// "cpu-and-gpu", "cpuandgpu", "gpu"; "cpu-only", "cpu", "cpuonly".
[[nodiscard]] std::optional<TtsComputeUnitPreset> parseTtsComputeUnitPreset(std::string_view text);

// "default", "all-ane", "cpu-and-gpu", "cpu-only".
[[nodiscard]] std::string_view optionName(TtsComputeUnitPreset preset) noexcept;

// Nothing for `default_` (the caller chooses).
[[nodiscard]] std::optional<platform::ml::MLComputeUnits> computeUnits(TtsComputeUnitPreset preset) noexcept;

} // namespace corvandeli
