#pragma once

// Program pieces shared by the diarizer fixture models that tell a low voice from a high one by
// the energy ratio of a low band (60-160 Hz, a low voice's fundamental) to a higher band
// (180-400 Hz, a high voice's), per frame of audio.

#include "platform/ml/testing/ModelBuilder.hpp"

#include <cstdint>
#include <string>

namespace corvandeli::testing::detail {

// Entry (row, column) of the 256 x 256 Sylvester-Hadamard matrix: rows are orthogonal.
[[nodiscard]] double hadamard(int64_t row, int64_t column);

// Statements from `source` [batch, 1, frames x frameSamples] (or any shape holding that many
// samples per batch entry) to log energies [batch, frames, 3] (low band, high band, whole
// frame), named "log_energies". `batch` is the dimension's text ("1", "?").
void bandLogEnergies(platform::ml::testing::ModelBuilder& b, const std::string& batch, int64_t frames,
                     int64_t frameSamples, const std::string& source);

// Statements from "log_energies" to class scores [batch, frames, 7] named `output`, after
// averaging every value over `smoothingFrames` frames: silence (class 0), the low voice in
// slot 0 (class 1) and the high voice in slot 1 (class 2); the overlap classes never win.
void voiceClassScores(platform::ml::testing::ModelBuilder& b, const std::string& batch, int64_t frames,
                      int64_t smoothingFrames, const std::string& output);

// Statements from per-frame log energies `features` [1, frames, 3] and frame weights `weights`
// [1, frames] to "embedding" [1, 256]: the weighted mean band ratio, centred between the two
// voices, and a constant term, projected onto two orthonormal 256-value directions, so the two
// voices' embeddings point roughly in opposite directions.
void voiceEmbedding(platform::ml::testing::ModelBuilder& b, int64_t frames, const std::string& features,
                    const std::string& weights);

} // namespace corvandeli::testing::detail
