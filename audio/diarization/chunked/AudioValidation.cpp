#include "audio/diarization/chunked/AudioValidation.hpp"

#include "platform/audio/SampleRate.hpp"
#include "platform/dsp/Vector.hpp"

#include <algorithm>
#include <cmath>

using platform::audio::kSpeechSampleRate;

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
    result.durationSeconds = static_cast<float>(std::ssize(samples)) / kSpeechSampleRate;
    if (result.durationSeconds < 1.0f) result.issues.emplace_back("Audio too short (minimum 1 second)");
    if (samples.empty()) result.issues.emplace_back("No audio data");
    // Samples that are not finite numbers carry no sound: they count as silence, as capture takes
    // them, so that audio made of them is not passed as loud enough.
    double sumOfSquares = 0.0;
    for (const float v : samples)
        if (std::isfinite(v)) sumOfSquares += static_cast<double>(v) * v;
    const double loudness =
        samples.empty() ? 0.0 : std::sqrt(sumOfSquares / static_cast<double>(samples.size()));
    if (static_cast<float>(loudness) < 0.01f) result.issues.emplace_back("Audio too quiet or silent");
    result.isValid = result.issues.empty();
    return result;
}

} // namespace corvandeli
