#pragma once

// The StyleTTS2 engine's fixed numbers: the audio geometry and model widths its compiled models were
// built for, the size buckets they come in and the style sampler's noise schedule.

#include <array>
#include <cstdint>
#include <string_view>

namespace corvandeli::StyleTTS2Constants {

inline constexpr int64_t sampleRate = 24000;
inline constexpr int64_t hopLength = 300;
inline constexpr int64_t nMels = 80;
inline constexpr int64_t nFFT = 2048;
inline constexpr int64_t winLength = 1200;
inline constexpr int64_t nTokens = 178;
// Put before every id list the synthesizer builds.
inline constexpr int64_t padTokenId = 0;
// Length of one style half.
inline constexpr int64_t styleDim = 128;
inline constexpr int64_t hiddenDim = 512;
// Length of a voice's reference style: two style halves side by side.
inline constexpr int64_t refStyleDim = 256;
inline constexpr std::string_view modelsDirectoryName = "Models";
// Id counts the text-predictor models exist for, and frame counts the decoder models exist for;
// an input takes the first bucket at least as large as itself.
inline constexpr std::array<int64_t, 5> textPredictorBuckets = {32, 64, 128, 256, 512};
inline constexpr std::array<int64_t, 5> decoderBuckets = {256, 512, 1024, 2048, 4096};
inline constexpr float sigmaMin = 0.0001F;
inline constexpr float sigmaMax = 3.0F;
inline constexpr float karrasRho = 9.0F;
// Not applied by any operation: callers choose their step count and scale.
inline constexpr int64_t defaultDiffusionSteps = 5;
// The most sampler steps a synthesis takes; each costs two diffusion-model runs, and published
// samplers of this kind use a few dozen at most.
inline constexpr int64_t maximumDiffusionSteps = 100;
inline constexpr float defaultCfgScale = 1.0F;
// Rows of the diffusion model's "embedding" input.
inline constexpr int64_t diffusionTokenCapacity = 512;

} // namespace corvandeli::StyleTTS2Constants
