#pragma once

// A 256-ms voice-activity model with the detector's features, made from a model that takes one
// 32-ms step: "input" [1, 576] (64 samples of context, then 512 new ones) and "state"
// [2, 1, 128] (hidden, then cell) to "output" [1, 1] (the step's speech probability) and
// "stateN" [2, 1, 128]. The unified program runs the step's program eight times over the 4096
// samples of "audio_input" [1, 4160], each step seeing the 64 samples before it, starting from
// "hidden_state" and "cell_state" [1, 128] and carrying the state from step to step; it gives
// "vad_output" [1, 1], the mean of the eight probabilities, and the last step's state as
// "new_hidden_state" and "new_cell_state". The step model's weights are shared, not copied
// eight times.

#include <filesystem>

namespace corvandeli::testing {

// Writes directory / "silero-vad-unified-256ms-v6.0.0.mlmodelc" and returns it. Throws
// std::runtime_error when the step model's program does not have the expected form.
std::filesystem::path writeUnifiedVadModel(const std::filesystem::path& stepModel,
                                           const std::filesystem::path& directory);

} // namespace corvandeli::testing
