#pragma once

// Samples a style vector by diffusion: the Karras noise schedule, a second-order midpoint step
// (DPM-Solver-2) for every level whose successor is above zero and a single Euler step onto zero.
// Stateless; the denoiser is the caller's (the compiled diffusion-step model in synthesis).

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace corvandeli {

struct StyleTTS2Sampler {
    // Maps the current sample and noise level to the model's estimate of the clean sample; at least
    // as many values as the sample, of which only that many are read.
    using Denoiser = std::function<std::vector<float>(std::span<const float> x, float sigma)>;

    // `steps` + 1 noise levels from `sigmaMax` down to `sigmaMin`, then 0, computed in double
    // precision and rounded to single. Throws StyleTTS2Error invalidConfiguration when `steps` lies
    // outside 1...maximumDiffusionSteps.
    [[nodiscard]] static std::vector<float> karrasSchedule(int64_t steps, float sigmaMin, float sigmaMax,
                                                           float rho);

    // Runs the sampler from `noise` (exactly refStyleDim values) over the engine's schedule, calling
    // `denoise` 2·steps − 1 times, one after the other. Throws StyleTTS2Error invalidConfiguration
    // for `steps` outside 1...maximumDiffusionSteps or noise of another length, processingFailed for
    // a denoiser result shorter than the sample, and passes the denoiser's own errors on unchanged.
    [[nodiscard]] static std::vector<float> sample(int64_t steps, std::span<const float> noise,
                                                   const Denoiser& denoise);
};

} // namespace corvandeli
