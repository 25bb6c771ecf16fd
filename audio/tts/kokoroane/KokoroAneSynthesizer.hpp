#pragma once

// One encoded phoneme sequence through the seven neural-engine Kokoro stages:
// albert -> postAlbert -> alignment -> prosody -> noise -> vocoder -> tail. Tensors travel in
// half precision between stages except "F0_curve" and "style_timbre" into the noise stage and
// "x_pre" into the tail (single precision). Every output is read by its own element type and
// strides. Stateless; each stage's model is taken from the store just before it runs, and no
// prediction holds the store, so several syntheses may share one store.

#include <cstdint>
#include <vector>

#include "audio/tts/kokoroane/KokoroAneModelStore.hpp"
#include "audio/tts/kokoroane/KokoroAneStage.hpp"

namespace corvandeli {

struct KokoroAneSynthesisResult {
    std::vector<float> samples; // the tail's "audio", unchanged
    int64_t sampleRate = 24000;
    int64_t encoderTokens = 0;  // ids given
    int64_t acousticFrames = 0; // the sum of the integer durations
    KokoroAneStageTimings timings;

    [[nodiscard]] double durationSeconds() const noexcept {
        return static_cast<double>(samples.size()) / static_cast<double>(sampleRate);
    }
};

namespace KokoroAneSynthesizer {

// The largest speed a synthesis takes: beyond it every phoneme lasts the one-frame minimum anyway.
inline constexpr float kMaximumSpeed = 10.0F;

// Throws KokoroAneError inputProcessingFailed for a speed that is not a finite number above 0 and
// at most kMaximumSpeed (the model takes it in half precision and divides durations by it).
void checkSpeed(float speed);

// Throws KokoroAneError inputProcessingFailed for a speed checkSpeed refuses or style vectors that
// are not 128 finite values, modelNotLoaded for a stage the store lacks, predictionFailed (also
// for audio of the tail that is not finite), unexpectedOutputShape (a missing output, or
// "duration" values that are not finite 32-bit counts), acousticFramesExceedCap.
[[nodiscard]] KokoroAneSynthesisResult synthesize(const std::vector<int32_t>& inputIds,
                                                  const std::vector<float>& styleS,
                                                  const std::vector<float>& styleTimbre, float speed,
                                                  const KokoroAneModelStore& store);

// Durations rounded half away from zero and raised to at least 1. Throws KokoroAneError
// unexpectedOutputShape for a value that is not finite or leaves 32 bits after rounding.
[[nodiscard]] std::vector<int32_t> integerDurations(const std::vector<float>& durations);

} // namespace KokoroAneSynthesizer

} // namespace corvandeli
