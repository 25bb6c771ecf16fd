#pragma once

// Fixture models of the offline diarizer, small enough to run through the interpreter quickly
// and built so that the answer is known: two voices of clearly different pitch are told apart
// by the energy ratio of a low band (60-160 Hz, a low voice's fundamental) to a higher band
// (180-400 Hz, a high voice's).
//
// - Segmentation: windows of 160000 samples (batch 1-32) cut into 250 frames of 40 ms; log
//   energies of the two bands and of the whole frame, smoothed over 9 frames, decide per frame
//   between silence (class 0), the low voice in slot 0 (class 1) and the high voice in slot 1
//   (class 2); output "log_probs" [n, 250, 7].
// - FBank: the same unsmoothed log energies per frame, "fbank_features" [1, 250, 3].
// - Embedding: the weighted mean of the band-ratio over the frames, centred between the two
//   voices and projected with a constant term onto two orthonormal 256-value directions, so
//   the two voices' embeddings point roughly in opposite directions.
// - PldaRho: an orthonormal projection of 256 values onto 128, scaled, batch 1-32.
// - "plda-parameters.json": psi of 10 on the 16 rho dimensions that carry the voices, 0.01 elsewhere.

#include <cstdint>
#include <filesystem>

namespace corvandeli::testing {

inline constexpr int64_t kFixtureWindowSamples = 160000;
inline constexpr int64_t kFixtureFrames = 250;

// Writes "Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc" and
// "plda-parameters.json" into `directory` (created when missing), the layout of the diarizer's
// repository folder.
void writeOfflineDiarizerFixtureModels(const std::filesystem::path& directory);

} // namespace corvandeli::testing
