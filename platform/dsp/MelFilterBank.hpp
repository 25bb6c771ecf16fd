#pragma once

// Triangular mel filter banks, the one builder of every log-mel front end. Each band's triangle
// rises from one edge to the next and falls to the one after; the nMels + 2 edges are evenly
// spaced on the mel scale from fMin to fMax, and every triangle is scaled by 2 / (its width in
// Hz), so that bands carry equal energy however wide they are.
//
//   const auto bank = platform::dsp::makeMelFilterBank({.sampleRate = 16'000.0F, .nFFT = 512,
//                                                       .nMels = 128, .fMax = 8'000.0F});
//   // band m's weight of bin k: bank[m * (512 / 2 + 1) + k]
//
// Models were trained on features from one exact set of weights, so the choices below keep each
// front end's single-precision rounding: the scale's knee and the order of the triangle's
// arithmetic change the last bits.

#include <cstdint>
#include <vector>

namespace platform::dsp {

enum class MelScale {
    // 2595 x log10(1 + hz / 700).
    htk,
    // Linear below 1 kHz (200/3 Hz a mel), logarithmic above (a factor of 6.4 every 27 mels); the
    // knee at 1 kHz is mel 15.
    slaney,
    // The same scale with the knee's mel worked out as 1000 / (200/3) in single precision:
    // 15.000001.
    slaneyFloatKnee,
};

enum class MelTriangleArithmetic {
    // 2 / (upper - lower) x (f - lower) / (centre - lower) on the rising side, and
    // 2 / (upper - lower) x (upper - f) / (upper - centre) on the falling side, which takes the
    // centre; left to right.
    scaleFirst,
    // The smaller of the two slopes (f - lower) / (centre - lower) and (upper - f) /
    // (upper - centre), times 2 / (upper - lower). A side narrower than 1e-10 Hz counts as
    // 1e-10 Hz wide, and a band narrower than that as 1e-10 Hz, so a band of no width weighs 0
    // instead of turning to NaN.
    slopesFirst,
};

struct MelFilterBankSpec {
    float sampleRate = 16'000.0F; // Hz
    int64_t nFFT = 512;           // bin k lies at k x sampleRate / nFFT Hz, k = 0 ... nFFT / 2
    int64_t nMels = 128;
    float fMin = 0.0F; // Hz
    float fMax = 8'000.0F;
    MelScale scale = MelScale::slaney;
    MelTriangleArithmetic arithmetic = MelTriangleArithmetic::scaleFirst;
};

// nMels rows of nFFT / 2 + 1 weights, row-major; empty when nMels or nFFT is below 1.
[[nodiscard]] std::vector<float> makeMelFilterBank(const MelFilterBankSpec& spec);

} // namespace platform::dsp
