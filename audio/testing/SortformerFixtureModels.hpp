#pragma once

// A small Sortformer-shaped model folder that our interpreter runs, with the inputs, outputs and
// shapes of the default configuration (chunk [1, 112, 128], speaker cache [1, 188, 512], FIFO
// [1, 40, 512]) and weights that make the answer known: a frame's embedding holds the mean
// log-mel energy of a low band (about 250 to 700 Hz) and of a high band (about 1.7 to 2.8 kHz)
// over its 8 mel frames, and slot 0 speaks when the low band is well above the high one, slot 1
// in the opposite case; slots 2 and 3 never speak. So a low voice becomes speaker 0 and a high
// voice speaker 1, and silence nobody.
//
//   const auto model = corvandeli::testing::writeSortformerFixtureModel(folder.path());
//   // folder/Sortformer_v2.1.mlmodelc
//
// For a models directory laid out like the package's cache, pass "<root>/sortformer".

#include <filesystem>

namespace corvandeli::testing {

struct SortformerFixtureOptions {
    // "speaker_preds_out", ... or the names without the ending.
    bool outputNamesWithOutSuffix = true;
    // The embedding output in half precision (as some converted models have it).
    bool float16Embeddings = false;
};

// Frequencies that the model tells apart; tones of these become speakers 0 and 1.
inline constexpr double kSortformerFixtureLowHz = 400.0;
inline constexpr double kSortformerFixtureHighHz = 2'200.0;

// Writes "<directory>/Sortformer_v2.1.mlmodelc" and returns its path.
std::filesystem::path writeSortformerFixtureModel(const std::filesystem::path& directory,
                                                  const SortformerFixtureOptions& options = {});

} // namespace corvandeli::testing
