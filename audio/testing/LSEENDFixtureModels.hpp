#pragma once

// A small LS-EEND-shaped model folder that our interpreter runs: the inputs, the six carried
// state arrays, the outputs and the "config" metadata of the real model family, at small sizes
// (8 kHz, 23 mel bands, 10 output frames of 100 ms per step, 2 speakers, an output delay of 4
// frames) and with weights that make the answer known. The features reach the model relative to
// their running mean per band: slot 0 speaks when a low band (about 200 to 450 Hz) is far above
// its mean and above the high band (about 1.2 to 1.9 kHz), slot 1 in the opposite case. The output lags the
// input by the delay through the "cnn_window" state, and "enc_scale" counts the steps, so a
// carried (or rolled back) state is visible.
//
//   const auto model = corvandeli::testing::writeLSEENDFixtureModel(folder.path());

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corvandeli::testing {

inline constexpr double kLSEENDFixtureLowHz = 300.0;
inline constexpr double kLSEENDFixtureHighHz = 1'500.0;
inline constexpr int64_t kLSEENDFixtureSampleRate = 8'000;

struct LSEENDFixtureOptions {
    std::string fileName = "ls_eend_fixture.mlmodelc";
    // Replaces the metadata entry "config" (the JSON text); empty leaves it out.
    std::optional<std::string> config{};
};

// The fixture's "config" text, in snake case as the real models store it.
[[nodiscard]] std::string lseendFixtureConfig();

// Writes "<directory>/<fileName>" and returns its path.
std::filesystem::path writeLSEENDFixtureModel(const std::filesystem::path& directory,
                                              const LSEENDFixtureOptions& options = {});

} // namespace corvandeli::testing
