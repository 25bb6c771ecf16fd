/*
 * Checks the text forms of the presets and their compute units. A table drives the lenient parser,
 * and a loop over kAllTtsComputeUnitPresets sends each preset to text and back in both spellings,
 * so a preset added to that list is covered without a new row.
 */
#include "audio/tts/common/TtsComputeUnitPreset.hpp"

#include <gtest/gtest.h>

namespace corvandeli {
namespace {

TEST(TtsComputeUnitPreset, ParsesItsSpellingsIgnoringCase) {
    // The nullopt rows mark the limits: a raw value is not always an accepted spelling ("allAne"),
    // and a leading space is not trimmed away.
    const struct {
        const char* text;
        std::optional<TtsComputeUnitPreset> preset;
    } cases[] = {
        {"default", TtsComputeUnitPreset::default_},
        {"CPU-Only", TtsComputeUnitPreset::cpuOnly},
        {"GPU", TtsComputeUnitPreset::cpuAndGpu},
        {"cpuAndGpu", TtsComputeUnitPreset::cpuAndGpu},
        {"cpuOnly", TtsComputeUnitPreset::cpuOnly},
        {"ane", TtsComputeUnitPreset::allAne},
        {"neural-engine", TtsComputeUnitPreset::allAne},
        {"allAne", std::nullopt},
        {" cpu", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseTtsComputeUnitPreset(c.text), c.preset);
    }
}

TEST(TtsComputeUnitPreset, OptionNamesParseBackAndRawValuesAreExact) {
    for (const auto preset : kAllTtsComputeUnitPresets) {
        EXPECT_EQ(parseTtsComputeUnitPreset(optionName(preset)), preset);
        EXPECT_EQ(ttsComputeUnitPresetFromRaw(toRaw(preset)), preset);
    }
    // The lenient parser takes "cpuonly"; the raw lookup wants "cpuOnly" exactly.
    EXPECT_EQ(ttsComputeUnitPresetFromRaw("cpuonly"), std::nullopt);
    EXPECT_EQ(computeUnits(TtsComputeUnitPreset::default_), std::nullopt);
    EXPECT_EQ(computeUnits(TtsComputeUnitPreset::allAne), platform::ml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(computeUnits(TtsComputeUnitPreset::cpuAndGpu), platform::ml::MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(computeUnits(TtsComputeUnitPreset::cpuOnly), platform::ml::MLComputeUnits::cpuOnly);
}

} // namespace
} // namespace corvandeli
