#pragma once

// A fixture voice-activity model with the detector's features, small enough to run through the
// interpreter in microseconds and built so that the answer is known:
//
//   inputs  "audio_input" [1, 4160] (64 samples of context, then the chunk),
//           "hidden_state" [1, 128], "cell_state" [1, 128]
//   level       = ln(mean(chunk^2) + 1e-10)                 (the chunk's 4096 samples)
//   recent      = mean(context^2)                           (the 64 samples of context)
//   smoothed    = 0.8 level + 0.2 mean(hidden_state)        (a running mean of the level)
//   probability = sigmoid(smoothed - ln(1e-5) + 10 recent)  (about 0.5 at -50 dB)
//   outputs "vad_output" [1, 1] = probability, "new_hidden_state" [1, 128] = smoothed in every
//   value, "new_cell_state" [1, 128] = cell_state + 1 (the number of chunks seen)
//
// Speech and tones of a few percent of full scale give probabilities near 1, digital silence
// near 0 (also right after speech: the context weighs little). A state wired wrongly (not
// carried, hidden and cell swapped, the context left out) changes the answer.

#include <filesystem>
#include <string>

namespace corvandeli::testing {

struct VadFixtureOptions {
    std::string fileName = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
    // The output features' names.
    std::string probabilityName = "vad_output";
    std::string hiddenName = "new_hidden_state";
    std::string cellName = "new_cell_state";
};

// Writes directory / options.fileName (creating `directory` when missing) and returns it.
std::filesystem::path writeVadFixtureModel(const std::filesystem::path& directory,
                                           const VadFixtureOptions& options = {});

} // namespace corvandeli::testing
