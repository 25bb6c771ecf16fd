/*
 * Builds a matrix of triangular weights that turns spectrum bins into mel bands. The frequency
 * limits are converted to mels, divided into equal steps and converted back to Hz, giving one list
 * of edges that neighbouring bands share. Each row then evaluates its triangle at every bin
 * frequency with the chosen weight function. Both conversions take the knee from kneeMel, so they
 * stay inverse to each other up to rounding.
 */
#include "platform/dsp/MelFilterBank.hpp"

#include <algorithm>
#include <cmath>

namespace platform::dsp {

namespace {

constexpr float kSlaneyHzPerMel = 66.666664F; // 200/3
constexpr float kSlaneyKneeHz = 1'000.0F;
constexpr float kSlaneyLogStep = 0.068751775F; // ln(6.4) / 27

// The htk scale does not get here: both callers return before asking for the knee.
float kneeMel(MelScale scale) {
    return scale == MelScale::slaney ? 15.0F : 15.000001F;
}

float hzToMel(float hz, MelScale scale) {
    if (scale == MelScale::htk) return 2'595.0F * std::log10(1.0F + hz / 700.0F);
    if (hz < kSlaneyKneeHz) return hz / kSlaneyHzPerMel;
    // At exactly 1 kHz the logarithm is 0 and the result is the knee itself; 6.4 kHz lies 27 mels
    // higher, at about 42.
    return kneeMel(scale) + std::log(hz / kSlaneyKneeHz) / kSlaneyLogStep;
}

float melToHz(float mel, MelScale scale) {
    if (scale == MelScale::htk) return 700.0F * (std::pow(10.0F, mel / 2'595.0F) - 1.0F);
    const float knee = kneeMel(scale);
    if (mel < knee) return kSlaneyHzPerMel * mel;
    return kSlaneyKneeHz * std::exp((mel - knee) * kSlaneyLogStep);
}

float scaleFirstWeight(float f, float lower, float centre, float upper) {
    const float scale = 2.0F / (upper - lower);
    // The half-open range leaves the centre to the falling side, where the weight is the full
    // scale. It is also empty when lower equals centre, so that division by zero is not reached.
    if (lower <= f && f < centre) return scale * (f - lower) / (centre - lower);
    if (centre <= f && f <= upper) return scale * (upper - f) / (upper - centre);
    return 0.0F;
}

float slopesFirstWeight(float f, float lower, float centre, float upper) {
    if (f < lower || f > upper) return 0.0F;
    constexpr float kNarrowest = 1e-10F;
    const float scale = (upper - lower) <= kNarrowest ? 2e10F : 2.0F / (upper - lower);
    // Inside the band the rising slope is the smaller one up to the centre, the falling one after.
    const float slope = f <= centre ? (f - lower) / std::max(centre - lower, kNarrowest)
                                    : (upper - f) / std::max(upper - centre, kNarrowest);
    return slope * scale;
}

} // namespace

std::vector<float> makeMelFilterBank(const MelFilterBankSpec& spec) {
    // Returning here keeps negative counts out of the size_t casts below.
    if (spec.nMels < 1 || spec.nFFT < 1) return {};
    const int64_t bins = spec.nFFT / 2 + 1;
    const float low = hzToMel(spec.fMin, spec.scale);
    const float high = hzToMel(spec.fMax, spec.scale);
    std::vector<float> edges(static_cast<size_t>(spec.nMels + 2));
    // For 3 bands from 0 to 800 Hz on the Slaney scale, the range is 12 mels and the step 12 / 4 =
    // 3 mels, so the edges fall at about 0, 200, 400, 600 and 800 Hz.
    for (int64_t i = 0; i < spec.nMels + 2; ++i)
        edges[static_cast<size_t>(i)] = melToHz(
            low + static_cast<float>(i) * (high - low) / static_cast<float>(spec.nMels + 1), spec.scale);

    std::vector<float> bank(static_cast<size_t>(spec.nMels * bins), 0.0F);
    const auto weight =
        spec.arithmetic == MelTriangleArithmetic::scaleFirst ? scaleFirstWeight : slopesFirstWeight;
    for (int64_t m = 0; m < spec.nMels; ++m) {
        const float lower = edges[static_cast<size_t>(m)];
        const float centre = edges[static_cast<size_t>(m + 1)];
        const float upper = edges[static_cast<size_t>(m + 2)];
        float* row = bank.data() + m * bins;
        for (int64_t k = 0; k < bins; ++k) {
            // With a sample rate of 1600 and nFFT = 16, bin 2 lies at 2 * 1600 / 16 = 200 Hz.
            const float f = static_cast<float>(k) * spec.sampleRate / static_cast<float>(spec.nFFT);
            row[k] = weight(f, lower, centre, upper);
        }
    }
    return bank;
}

} // namespace platform::dsp
