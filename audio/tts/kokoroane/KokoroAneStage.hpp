/*
 * Keys two per-stage records by one enum: forStage yields a stage's compute units by value, or its
 * timing slot by reference. The enumerator order is shared with allKokoroAneStages and with the
 * name tables in the source file, so adding or moving a stage means changing them together.
 */
#pragma once

// The seven model stages of the neural-engine Kokoro chain in the order they load and run, the
// compute units chosen per stage, and the per-stage prediction times.

#include <array>
#include <optional>
#include <string_view>

#include "audio/tts/common/TtsComputeUnitPreset.hpp"
#include "platform/ml/MLModelConfiguration.hpp"

namespace corvandeli {

// The values run from 0 for albert to 6 for tail and index the name tables directly, so toRaw and
// fileName need one of these enumerators.
enum class KokoroAneStage { albert, postAlbert, alignment, prosody, noise, vocoder, tail };

inline constexpr std::array<KokoroAneStage, 7> allKokoroAneStages = {
    KokoroAneStage::albert, KokoroAneStage::postAlbert, KokoroAneStage::alignment, KokoroAneStage::prosody,
    KokoroAneStage::noise,  KokoroAneStage::vocoder,    KokoroAneStage::tail};

// "albert" ... "tail".
[[nodiscard]] std::string_view toRaw(KokoroAneStage stage) noexcept;
// Exact, case-sensitive.
[[nodiscard]] std::optional<KokoroAneStage> kokoroAneStageFromRaw(std::string_view raw) noexcept;
// "KokoroAlbert.mlmodelc" ... "KokoroTail.mlmodelc".
[[nodiscard]] std::string_view fileName(KokoroAneStage stage) noexcept;

struct KokoroAneComputeUnits {
    using Units = platform::ml::MLComputeUnits;
    // These initializers are the default preset: prosody, noise and tail may run on all units, the
    // other four on the CPU and the neural engine.
    Units albert = Units::cpuAndNeuralEngine;
    Units postAlbert = Units::cpuAndNeuralEngine;
    Units alignment = Units::cpuAndNeuralEngine;
    Units prosody = Units::all;
    Units noise = Units::all;
    Units vocoder = Units::cpuAndNeuralEngine;
    Units tail = Units::all;

    [[nodiscard]] static const KokoroAneComputeUnits& defaultUnits();
    [[nodiscard]] static const KokoroAneComputeUnits& allAne();
    [[nodiscard]] static const KokoroAneComputeUnits& cpuAndGpu();
    [[nodiscard]] static const KokoroAneComputeUnits& cpuOnly();
    [[nodiscard]] static KokoroAneComputeUnits fromPreset(TtsComputeUnitPreset preset);
    [[nodiscard]] Units forStage(KokoroAneStage stage) const noexcept;
    bool operator==(const KokoroAneComputeUnits&) const = default;
};

// Milliseconds of each stage's prediction.
struct KokoroAneStageTimings {
    // A stage not yet timed stays at 0 and adds nothing to total().
    double albert = 0;
    double postAlbert = 0;
    double alignment = 0;
    double prosody = 0;
    double noise = 0;
    double vocoder = 0;
    double tail = 0;

    [[nodiscard]] double total() const noexcept {
        return albert + postAlbert + alignment + prosody + noise + vocoder + tail;
    }
    // Returns a reference so that the measured time can be assigned straight into the stage's
    // field.
    [[nodiscard]] double& forStage(KokoroAneStage stage) noexcept;
    bool operator==(const KokoroAneStageTimings&) const = default;
};

} // namespace corvandeli
