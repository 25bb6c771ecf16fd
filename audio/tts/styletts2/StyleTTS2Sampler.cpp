/*
 * Turns noise into a style vector by moving it down a falling list of noise levels. `sample`
 * checks its input, scales the noise to the first level and then, for each pair of neighbouring
 * levels, asks the denoiser for an estimate, forms a slope from it and advances the sample. Each
 * step starts from the result of the one before, so the denoiser calls cannot be reordered or run
 * side by side.
 */
#include "audio/tts/styletts2/StyleTTS2Sampler.hpp"

#include <cmath>
#include <cstddef>
#include <string>

#include "audio/tts/styletts2/StyleTTS2Constants.hpp"
#include "audio/tts/styletts2/StyleTTS2Error.hpp"

namespace corvandeli {

namespace {

// Both public functions call this first: `karrasSchedule` reserves memory by the count, and
// `sample` thereby reports a bad count ahead of a bad noise length.
void requireSteps(int64_t steps) {
    if (steps < 1 || steps > StyleTTS2Constants::maximumDiffusionSteps) {
        throw StyleTTS2Error::invalidConfiguration("diffusion steps must lie in 1..." +
                                                   std::to_string(StyleTTS2Constants::maximumDiffusionSteps) +
                                                   ", got " + std::to_string(steps));
    }
}

std::vector<float> denoiseChecked(const StyleTTS2Sampler::Denoiser& denoise, const std::vector<float>& x,
                                  float sigma) {
    auto estimate = denoise(x, sigma);
    // `derivative` loops over the length of `x` and would read past the end of a shorter estimate.
    if (estimate.size() < x.size()) {
        throw StyleTTS2Error::processingFailed("diffusion_step: denoised output has " +
                                               std::to_string(estimate.size()) + " values, expected " +
                                               std::to_string(x.size()));
    }
    return estimate;
}

// (x − estimate) · reciprocal, element by element in single precision.
std::vector<float> derivative(const std::vector<float>& x, const std::vector<float>& estimate,
                              float reciprocal) {
    std::vector<float> d(x.size());
    for (size_t i = 0; i < x.size(); ++i) d[i] = (x[i] - estimate[i]) * reciprocal;
    return d;
}

// x + d · step, as a new vector.
std::vector<float> advance(const std::vector<float>& x, const std::vector<float>& d, float step) {
    std::vector<float> next(x.size());
    for (size_t i = 0; i < x.size(); ++i) next[i] = x[i] + d[i] * step;
    return next;
}

} // namespace

std::vector<float> StyleTTS2Sampler::karrasSchedule(int64_t steps, float sigmaMin, float sigmaMax,
                                                    float rho) {
    requireSteps(steps);
    const double inverseRho = 1.0 / static_cast<double>(rho);
    const double a = std::pow(static_cast<double>(sigmaMax), inverseRho);
    const double b = std::pow(static_cast<double>(sigmaMin), inverseRho);
    std::vector<float> sigmas;
    sigmas.reserve(static_cast<size_t>(steps) + 1);
    for (int64_t i = 0; i < steps; ++i) {
        // `t` runs from 0 to 1 and blends the two roots linearly, before the power of `rho` undoes
        // the root. Three steps take t = 0, 0.5 and 1. A single step would divide by zero, so it
        // takes 0 and yields `sigmaMax`.
        const double t = steps == 1 ? 0.0 : static_cast<double>(i) / static_cast<double>(steps - 1);
        sigmas.push_back(static_cast<float>(std::pow(a + (b - a) * t, static_cast<double>(rho))));
    }
    sigmas.push_back(0.0F);
    return sigmas;
}

std::vector<float> StyleTTS2Sampler::sample(int64_t steps, std::span<const float> noise,
                                            const Denoiser& denoise) {
    requireSteps(steps);
    if (static_cast<int64_t>(noise.size()) != StyleTTS2Constants::refStyleDim) {
        throw StyleTTS2Error::invalidConfiguration("style noise must hold " +
                                                   std::to_string(StyleTTS2Constants::refStyleDim) +
                                                   " values, got " + std::to_string(noise.size()));
    }
    const auto sigmas = karrasSchedule(steps, StyleTTS2Constants::sigmaMin, StyleTTS2Constants::sigmaMax,
                                       StyleTTS2Constants::karrasRho);
    std::vector<float> x(noise.size());
    for (size_t i = 0; i < x.size(); ++i) x[i] = noise[i] * sigmas[0];

    // Going over pairs gives `steps` passes, and `s` is never the closing zero, so its reciprocal
    // can be taken.
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float s = sigmas[i];
        const float sNext = sigmas[i + 1];
        const auto d = derivative(x, denoiseChecked(denoise, x, s), 1.0F / s);
        // The schedule ends in a literal zero, so the exact comparison holds. Zero has no
        // logarithm and thus no midpoint; the step of -s cancels the division by s and lands on
        // the estimate, up to rounding.
        if (sNext == 0.0F) {
            x = advance(x, d, sNext - s);
            continue;
        }
        // The midpoint is the geometric mean of the two levels, taken in double precision.
        const double logMean =
            (std::log(static_cast<double>(s)) + std::log(static_cast<double>(sNext))) / 2.0;
        // Between 3 and 0.0001 this gives about 0.01732, the square root of 0.0003.
        const auto mid = static_cast<float>(std::exp(logMean));
        const auto xMid = advance(x, d, mid - s);
        const auto dMid = derivative(xMid, denoiseChecked(denoise, xMid, mid), 1.0F / mid);
        // The full step starts again from x, with the midpoint's slope.
        x = advance(x, dMid, sNext - s);
    }
    return x;
}

} // namespace corvandeli
