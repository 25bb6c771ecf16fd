/*
 * Maps a stage to its raw name, its model file and its field in a per-stage record, and supplies
 * the compute-unit presets. The two name tables are indexed by the enumerator's numeric value, so
 * they must keep the enum's order, while the field lookup goes through a switch and does not
 * depend on order. The presets are built on first use and handed out by const reference;
 * fromPreset copies one of them.
 */
#include "audio/tts/kokoroane/KokoroAneStage.hpp"

namespace corvandeli {

namespace {

constexpr std::array<std::string_view, 7> kRaw = {"albert", "postAlbert", "alignment", "prosody",
                                                  "noise",  "vocoder",    "tail"};
constexpr std::array<std::string_view, 7> kFiles = {"KokoroAlbert.mlmodelc",    "KokoroPostAlbert.mlmodelc",
                                                    "KokoroAlignment.mlmodelc", "KokoroProsody.mlmodelc",
                                                    "KokoroNoise.mlmodelc",     "KokoroVocoder.mlmodelc",
                                                    "KokoroTail.mlmodelc"};

// Fills the seven fields by position; a field added to the struct and not here would keep its own
// default instead of u.
KokoroAneComputeUnits uniform(platform::ml::MLComputeUnits u) {
    return {u, u, u, u, u, u, u};
}

} // namespace

std::string_view toRaw(KokoroAneStage stage) noexcept {
    return kRaw[static_cast<std::size_t>(stage)];
}

// Searches through toRaw, so both directions share one table: "postAlbert" gives the second stage,
// "postalbert" gives nullopt.
std::optional<KokoroAneStage> kokoroAneStageFromRaw(std::string_view raw) noexcept {
    for (const auto s : allKokoroAneStages)
        if (toRaw(s) == raw) return s;
    return std::nullopt;
}

std::string_view fileName(KokoroAneStage stage) noexcept {
    return kFiles[static_cast<std::size_t>(stage)];
}

const KokoroAneComputeUnits& KokoroAneComputeUnits::defaultUnits() {
    static const KokoroAneComputeUnits units{};
    return units;
}

const KokoroAneComputeUnits& KokoroAneComputeUnits::allAne() {
    static const auto units = uniform(Units::cpuAndNeuralEngine);
    return units;
}

const KokoroAneComputeUnits& KokoroAneComputeUnits::cpuAndGpu() {
    static const auto units = uniform(Units::cpuAndGPU);
    return units;
}

const KokoroAneComputeUnits& KokoroAneComputeUnits::cpuOnly() {
    static const auto units = uniform(Units::cpuOnly);
    return units;
}

KokoroAneComputeUnits KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset preset) {
    switch (preset) {
    case TtsComputeUnitPreset::default_:
        return defaultUnits();
    case TtsComputeUnitPreset::allAne:
        return allAne();
    case TtsComputeUnitPreset::cpuAndGpu:
        return cpuAndGpu();
    case TtsComputeUnitPreset::cpuOnly:
        return cpuOnly();
    }
    // Reached only for a value that none of the cases names.
    return defaultUnits();
}

namespace {

// The field of a per-stage record (compute units, timings) that belongs to `stage`.
template <class Record>
auto& stageField(Record& record, KokoroAneStage stage) noexcept {
    // Record is deduced as const from the compute units' const forStage and as mutable from the
    // timings, so one switch serves both reading and writing.
    switch (stage) {
    case KokoroAneStage::albert:
        return record.albert;
    case KokoroAneStage::postAlbert:
        return record.postAlbert;
    case KokoroAneStage::alignment:
        return record.alignment;
    case KokoroAneStage::prosody:
        return record.prosody;
    case KokoroAneStage::noise:
        return record.noise;
    case KokoroAneStage::vocoder:
        return record.vocoder;
    case KokoroAneStage::tail:
        return record.tail;
    }
    // A reference has to be returned even for a value outside the enumerators, and tail stands in
    // for it.
    return record.tail;
}

} // namespace

platform::ml::MLComputeUnits KokoroAneComputeUnits::forStage(KokoroAneStage stage) const noexcept {
    return stageField(*this, stage);
}

double& KokoroAneStageTimings::forStage(KokoroAneStage stage) noexcept {
    return stageField(*this, stage);
}

} // namespace corvandeli
