#pragma once

// The repetition-aware sampler of the speech-token decode loop: a nucleus draw (top-p within
// top-k) whose result is drawn again from the whole distribution, with its own probability set
// to zero, when it already occurs often enough among the latest tokens. Random numbers come from
// a seeded SplitMix64 generator, so a seed repeats a run; a replay queue forces a fixed token
// sequence first (runs compared with reference output).
//
// When the redraw finds no probability mass left (the nucleus result held all of it), it returns
// vocabSize - 1, which the engine's stop range contains: generation then ends there. One sampler
// per synthesis run; not shared between threads.

#include <cstdint>
#include <span>
#include <vector>

#include "audio/tts/common/SplitMix64.hpp"

namespace corvandeli {

class CosyVoice3RasSampler {
public:
    // A seed of 0 is taken as 0xdeadbeef.
    CosyVoice3RasSampler(float topP, int64_t topK, int64_t winSize, float tauR, int64_t vocabSize,
                         std::uint64_t seed);

    // The next calls to sample() return these ids in order, ignoring the logits and leaving the
    // generator untouched.
    void setReplayQueue(std::vector<int32_t> ids);

    // The chosen id. Throws CosyVoice3Error (invalidShape) when `logits` does not hold exactly
    // vocabSize values.
    [[nodiscard]] int32_t sample(std::span<const float> logits, std::span<const int32_t> decodedTokens);

private:
    int32_t nucleus(std::span<const float> probabilities);

    float topP_;
    int64_t topK_;
    int64_t winSize_;
    float tauR_;
    int64_t vocabSize_;
    SplitMix64 rng_;
    std::vector<int32_t> seedQueue_;
    std::size_t seedIdx_ = 0;
    // Scratch kept between draws so a decode step allocates nothing.
    std::vector<float> probabilities_;
    std::vector<int32_t> order_;
};

} // namespace corvandeli
