#pragma once

// Fixture models of the chunked diarizer, small enough to run through the interpreter quickly
// and built so that the answer is known: a low tone (or voice) and a high one are told apart by
// the energy ratio of a low band (60-160 Hz) to a higher band (180-400 Hz), frame by frame on
// the segmentation grid of 270 samples.
//
// - "pyannote_segmentation.mlmodelc": "audio" [1, 1, 160000] to "segments" [1, 589, 7]; frame f
//   covers samples 270 f ... 270 f + 269; its scores, from band energies averaged over
//   kChunkedFixtureSmoothingFrames frames, pick silence (class 0), the low voice alone
//   (class 1, local speaker 0) or the high voice alone (class 2, local speaker 1).
// - "wespeaker_v2.mlmodelc": "waveform" [3, 160000] and "mask" [3, 589] to "embedding" [1, 256]:
//   the mask-weighted mean band ratio of row 0's frames, projected so that the low voice's
//   embeddings and the high voice's point roughly in opposite directions.

#include <cstdint>
#include <filesystem>

namespace corvandeli::testing {

inline constexpr int64_t kChunkedFixtureFrames = 589;
inline constexpr int64_t kChunkedFixtureFrameSamples = 270;
inline constexpr int64_t kChunkedFixtureSmoothingFrames = 5;
inline constexpr double kChunkedFixtureLowHz = 100.0;
inline constexpr double kChunkedFixtureHighHz = 300.0;

// Writes both model folders into `directory` (created when missing), the layout of the
// diarizer's repository folder.
void writeChunkedDiarizerFixtureModels(const std::filesystem::path& directory);

} // namespace corvandeli::testing
