#pragma once

// The plain checks the chunked diarizer offers its callers: whether an embedding is usable, how
// loud a signal is, and whether a stretch of 16 kHz audio is fit for diarization. Stateless.

#include "audio/diarization/common/DiarizationTypes.hpp"

#include <span>

namespace corvandeli {

struct AudioValidation {
    // False when empty, when a value is not finite, or when the Euclidean norm is not above 0.1.
    [[nodiscard]] static bool validateEmbedding(std::span<const float> embedding);
    // 0 for no samples.
    [[nodiscard]] static float rootMeanSquare(std::span<const float> samples);
    // Issues, in this order: "Audio too short (minimum 1 second)", "No audio data", "Audio too
    // quiet or silent" (RMS below 0.01, samples that are not finite counting as 0); valid exactly
    // when there is none.
    [[nodiscard]] static AudioValidationResult validateAudio(std::span<const float> samples);
};

} // namespace corvandeli
