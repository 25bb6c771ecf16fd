#pragma once

// Small filters run over finished synthesised audio, one whole buffer per call with fresh state:
// a first-order high-pass (rumble below about 80 Hz), a biquad high shelf (lowers the level
// above about 6 kHz) and a first-order low-pass. Mono float samples, changed in place; all
// arithmetic in single precision.

#include <vector>

namespace corvandeli::AudioPostProcessor {

void highPass(std::vector<float>& samples, float sampleRate, float cutoffHz);
void lowPass(std::vector<float>& samples, float sampleRate, float cutoffHz);
// Shelf slope 1 (the audio equalizer cookbook's high shelf).
void highShelf(std::vector<float>& samples, float sampleRate, float frequencyHz, float gainDb);

// High-pass at 80 Hz; then, for a negative gain, the shelf at 6 kHz; then, when asked, a
// low-pass at 10 kHz.
void process(std::vector<float>& samples, float sampleRate, float highShelfGainDb, bool applyLowPass = false);

} // namespace corvandeli::AudioPostProcessor
