/*
 * Converts a preset to text, text to a preset, and a preset to the compute units a model is loaded
 * with. There are two spellings: the raw value, matched exactly, and the option name, read back by
 * a more lenient parser. The raw lookup searches through toRaw and so cannot drift from it, but
 * parseTtsComputeUnitPreset keeps its own list, which has to accept whatever optionName returns.
 */
#include "audio/tts/common/TtsComputeUnitPreset.hpp"

#include "platform/text/Transforms.hpp"

namespace corvandeli {

std::string_view toRaw(TtsComputeUnitPreset preset) noexcept {
    switch (preset) {
    case TtsComputeUnitPreset::default_:
        return "default";
    case TtsComputeUnitPreset::allAne:
        return "allAne";
    case TtsComputeUnitPreset::cpuAndGpu:
        return "cpuAndGpu";
    case TtsComputeUnitPreset::cpuOnly:
        return "cpuOnly";
    }
    // Reached only by a value that is none of the enumerators, such as one cast from an integer.
    return "default";
}

std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromRaw(std::string_view raw) noexcept {
    // A preset left out of kAllTtsComputeUnitPresets is not found here, even when toRaw has a name
    // for it.
    for (const auto preset : kAllTtsComputeUnitPresets) {
        if (toRaw(preset) == raw) return preset;
    }
    return std::nullopt;
}

std::optional<TtsComputeUnitPreset> parseTtsComputeUnitPreset(std::string_view text) {
    // Lower-casing lets the raw values "cpuAndGpu" and "cpuOnly" parse as well, but "allAne"
    // becomes "allane", which is not in the list.
    const auto lower = platform::text::lowercased(text);
    if (lower == "default") return TtsComputeUnitPreset::default_;
    if (lower == "all-ane" || lower == "ane" || lower == "neural-engine") return TtsComputeUnitPreset::allAne;
    if (lower == "cpu-and-gpu" || lower == "cpuandgpu" || lower == "gpu")
        return TtsComputeUnitPreset::cpuAndGpu;
    if (lower == "cpu-only" || lower == "cpu" || lower == "cpuonly") return TtsComputeUnitPreset::cpuOnly;
    return std::nullopt;
}

std::string_view optionName(TtsComputeUnitPreset preset) noexcept {
    switch (preset) {
    case TtsComputeUnitPreset::default_:
        return "default";
    case TtsComputeUnitPreset::allAne:
        return "all-ane";
    case TtsComputeUnitPreset::cpuAndGpu:
        return "cpu-and-gpu";
    case TtsComputeUnitPreset::cpuOnly:
        return "cpu-only";
    }
    return "default";
}

std::optional<platform::ml::MLComputeUnits> computeUnits(TtsComputeUnitPreset preset) noexcept {
    switch (preset) {
    case TtsComputeUnitPreset::default_:
        return std::nullopt;
    case TtsComputeUnitPreset::allAne:
        return platform::ml::MLComputeUnits::cpuAndNeuralEngine;
    case TtsComputeUnitPreset::cpuAndGpu:
        return platform::ml::MLComputeUnits::cpuAndGPU;
    case TtsComputeUnitPreset::cpuOnly:
        return platform::ml::MLComputeUnits::cpuOnly;
    }
    return std::nullopt;
}

} // namespace corvandeli
