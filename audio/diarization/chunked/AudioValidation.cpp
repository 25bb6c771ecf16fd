#include "audio/diarization/chunked/AudioValidation.hpp"

#include "platform/dsp/Vector.hpp"

#include <algorithm>
#include <cmath>

namespace corvandeli {

bool AudioValidation::validateEmbedding(std::span<const float> embedding) {
    // Unlike the speaker database's check this one is silent: callers ask it about every local
    // speaker of every chunk.
    if (embedding.empty()) return false;
    if (!std::all_of(embedding.begin(), embedding.end(), [](float v) { return std::isfinite(v); }))
        return false;
    return std::sqrt(platform::dsp::sumOfSquares(embedding)) > 0.1f;
}

float AudioValidation::rootMeanSquare(std::span<const float> samples) {
    return platform::dsp::rootMeanSquare(samples);
}

AudioValidationResult AudioValidation::validateAudio(std::span<const float> samples) {
    AudioValidationResult result;
    result.durationSeconds = static_cast<float>(std::ssize(samples)) / 16000.0f;
    if (result.durationSeconds < 1.0f) result.issues.emplace_back("Audio too short (minimum 1 second)");
    if (samples.empty()) result.issues.emplace_back("No audio data");
    if (rootMeanSquare(samples) < 0.01f) result.issues.emplace_back("Audio too quiet or silent");
    result.isValid = result.issues.empty();
    return result;
}

} // namespace corvandeli
