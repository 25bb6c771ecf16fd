/*
 * Filters a buffer of samples in place with recursive filters whose state lives in local
 * variables, so a signal split over several calls would restart at each one. The chain runs
 * high-pass, shelf, low-pass, each reading what the one before it left. Buffers too short for a
 * filter pass through it unchanged.
 */
#include "audio/tts/common/AudioPostProcessor.hpp"

#include <cmath>
#include <cstddef>

namespace corvandeli::AudioPostProcessor {

namespace {

// Single-precision 2π as the filters have always used it (slightly below the nearest float).
constexpr float kTwoPi = 6.283185f;
// The shelf's slope term, not exactly √2.
constexpr float kShelfSlope = 1.414f;
// 6,000 Hz × kTwoPi, rounded to single precision.
constexpr float kShelfAngleNumerator = 37699.109375f;

void runShelf(std::vector<float>& samples, float w, float gainDb) {
    // Dividing by 40 makes A the square root of the shelf's gain: -3 dB gives A = 0.841 at the
    // corner and A * A = 0.708 at the top.
    const float A = std::pow(10.0f, gainDb / 40.0f);
    const float s = std::sin(w);
    const float c = std::cos(w);
    const float alpha = s / kShelfSlope;
    const float k = 2.0f * std::sqrt(A) * alpha;

    float b0 = A * ((A + 1.0f) + (A - 1.0f) * c + k);
    float b1 = -2.0f * A * ((A - 1.0f) + (A + 1.0f) * c);
    float b2 = A * ((A + 1.0f) + (A - 1.0f) * c - k);
    const float a0 = (A + 1.0f) - (A - 1.0f) * c + k;
    float a1 = 2.0f * ((A - 1.0f) - (A + 1.0f) * c);
    float a2 = (A + 1.0f) - (A - 1.0f) * c - k;
    b0 /= a0;
    b1 /= a0;
    b2 /= a0;
    a1 /= a0;
    a2 /= a0;

    float z1 = 0.0f;
    float z2 = 0.0f;
    for (float& sample : samples) {
        const float x = sample;
        const float y = b0 * x + z1;
        // z1 must be updated first, since it needs z2 from the previous sample.
        z1 = z2 + b1 * x - a1 * y;
        z2 = b2 * x - a2 * y;
        sample = y;
    }
}

} // namespace

void highPass(std::vector<float>& samples, float sampleRate, float cutoffHz) {
    if (samples.size() < 2) return;
    const float rc = 1.0f / (cutoffHz * kTwoPi);
    const float dt = 1.0f / sampleRate;
    const float a = rc / (rc + dt);
    float previousOutput = 0.0f;
    // The first sample stays as it is and serves only as the previous input, so a constant signal
    // drops to 0 from the second sample on.
    float previousInput = samples[0];
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const float x = samples[i];
        const float y = a * (previousOutput + x - previousInput);
        previousInput = x;
        previousOutput = y;
        samples[i] = y;
    }
}

void lowPass(std::vector<float>& samples, float sampleRate, float cutoffHz) {
    if (samples.size() < 2) return;
    const float rc = 1.0f / (cutoffHz * kTwoPi);
    const float dt = 1.0f / sampleRate;
    const float a = dt / (dt + rc);
    // Starting from the first sample instead of 0 avoids a fade-in.
    float previousOutput = samples[0];
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const float y = (1.0f - a) * previousOutput + a * samples[i];
        samples[i] = y;
        previousOutput = y;
    }
}

void highShelf(std::vector<float>& samples, float sampleRate, float frequencyHz, float gainDb) {
    if (samples.size() < 3) return;
    runShelf(samples, frequencyHz * kTwoPi / sampleRate, gainDb);
}

void process(std::vector<float>& samples, float sampleRate, float highShelfGainDb, bool applyLowPass) {
    highPass(samples, sampleRate, 80.0f);
    // A NaN gain compares false and skips the shelf. The length is tested here because runShelf()
    // does not test it.
    if (highShelfGainDb < 0.0f && samples.size() >= 3) {
        runShelf(samples, kShelfAngleNumerator / sampleRate, highShelfGainDb);
    }
    if (applyLowPass) lowPass(samples, sampleRate, 10000.0f);
}

} // namespace corvandeli::AudioPostProcessor
