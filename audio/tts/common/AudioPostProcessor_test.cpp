/*
 * Checks the filters by their impulse responses, by tones and by edge-case buffers. Impulse
 * responses are turned into coefficients or into magnitudes at single frequencies and compared
 * with reference numbers within a tolerance. Where two ways through the code should do the same
 * arithmetic, the buffers are compared for exact equality instead. The filters work in place, so
 * tests copy a signal before filtering it whenever they need it again.
 */
#include "audio/tts/common/AudioPostProcessor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace corvandeli {
namespace {

// Reference values from scipy 1.10: the high shelf designed as the analogue shelf prototype
// (slope 1, Q = 1/√2) through scipy.signal.bilinear with the corner prewarped, and every
// magnitude from scipy.signal.freqz of that design or of the one-pole filters' coefficients.
struct ShelfReference {
    float sampleRate;
    float frequency;
    float gainDb;
    // Normalised so that a0 is 1, like the coefficients recovered from the response.
    double b0, b1, b2, a1, a2;
    std::vector<std::pair<double, double>> magnitudes; // frequency, |H|
};

const ShelfReference kShelves[] = {
    {24000,
     6000,
     -3,
     0.84139514,
     0.08503698,
     0.14588036,
     -0.10106665,
     0.17337913,
     {{100, 0.99999999},
      {1000, 0.99989421},
      {3000, 0.98999332},
      {6000, 0.84139514},
      {9000, 0.71510158},
      {11000, 0.70802069}}},
    {44100,
     8000,
     -6,
     0.64860132,
     -0.20499845,
     0.12277214,
     -0.69087153,
     0.25724654,
     {{500, 0.99999286}, {8000, 0.70794578}, {20000, 0.50121678}}},
};

std::vector<float> delayedImpulse(std::size_t length) {
    std::vector<float> samples(length, 0.0f);
    // The impulse sits at index 1 because the one-pole filters treat sample 0 as their starting
    // value and leave it unchanged. The delay alters only the phase, not the magnitude. The length
    // must be at least 2.
    samples[1] = 1.0f;
    return samples;
}

// |H(f)| from an impulse response long enough to have decayed.
double magnitudeAt(const std::vector<float>& response, double frequency, double sampleRate) {
    std::complex<double> sum;
    for (std::size_t n = 0; n < response.size(); ++n) {
        // One term of the Fourier sum at a single frequency, which need not fall on a DFT bin.
        sum += static_cast<double>(response[n]) *
               std::polar(1.0, -2.0 * std::numbers::pi * frequency * static_cast<double>(n) / sampleRate);
    }
    return std::abs(sum);
}

TEST(AudioPostProcessor, HighShelfMatchesTheBilinearDesign) {
    for (const auto& shelf : kShelves) {
        SCOPED_TRACE(shelf.sampleRate);
        std::vector<float> h(4096, 0.0f);
        h[0] = 1.0f;
        AudioPostProcessor::highShelf(h, shelf.sampleRate, shelf.frequency, shelf.gainDb);
        // The biquad's coefficients, recovered from its impulse response.
        const double h1 = h[1], h2 = h[2], h3 = h[3], h4 = h[4];
        // From the third sample on, the impulse no longer reaches the b terms, so h3 = -a1 h2 - a2
        // h1 and h4 = -a1 h3 - a2 h2. These two equations are solved for a1 and a2 by Cramer's
        // rule, and the determinant must not be zero.
        const double determinant = h2 * h2 - h1 * h3;
        const double a1 = (h4 * h1 - h3 * h2) / determinant;
        const double a2 = (h3 * h3 - h2 * h4) / determinant;
        const double b0 = h[0];
        // The first outputs are h0 = b0, h1 = b1 - a1 h0 and h2 = b2 - a1 h1 - a2 h0, solved here
        // for the b terms; a1 and a2 must be known first.
        const double b1 = h[1] + a1 * h[0];
        const double b2 = h[2] + a1 * h[1] + a2 * h[0];
        // 1.414 stands for √2 in the slope term, which moves the coefficients by a few 1e-4.
        EXPECT_NEAR(b0, shelf.b0, 1e-3);
        EXPECT_NEAR(b1, shelf.b1, 1e-3);
        EXPECT_NEAR(b2, shelf.b2, 1e-3);
        EXPECT_NEAR(a1, shelf.a1, 1e-3);
        EXPECT_NEAR(a2, shelf.a2, 1e-3);
        for (const auto& [frequency, magnitude] : shelf.magnitudes) {
            EXPECT_NEAR(magnitudeAt(h, frequency, shelf.sampleRate), magnitude, 1e-3) << frequency << " Hz";
        }
    }
}

TEST(AudioPostProcessor, ShelfOfTheSynthesisChainHasItsPublishedCoefficients) {
    std::vector<float> h(8, 0.0f);
    h[0] = 1.0f;
    AudioPostProcessor::highShelf(h, 24000, 6000, -3);
    EXPECT_NEAR(h[0], 0.841395, 1e-5);
    // The second output is b1 - a1 b0, and a1 is negative here (-0.101060), hence the plus sign.
    EXPECT_NEAR(h[1], 0.0850316 + 0.101060 * 0.841395, 1e-5);
    // process() builds the same shelf from its own angle constant.
    std::vector<float> chained(64, 0.0f);
    chained[1] = 1.0f;
    std::vector<float> separate = chained;
    AudioPostProcessor::process(chained, 24000, -3);
    AudioPostProcessor::highPass(separate, 24000, 80);
    AudioPostProcessor::highShelf(separate, 24000, 6000, -3);
    // Exact equality holds only while process() runs the high-pass before the shelf and its angle
    // constant rounds to the same float as the product in highShelf().
    EXPECT_EQ(chained, separate);
}

TEST(AudioPostProcessor, OnePoleFiltersMatchTheirReferenceResponses) {
    // The high-pass response shrinks by a factor of only about 0.98 a sample, so it gets 65536
    // samples; the low-pass shrinks by about 0.28 and needs far fewer.
    auto highPassed = delayedImpulse(1 << 16);
    AudioPostProcessor::highPass(highPassed, 24000, 80);
    // With a zero sample before it, the impulse comes out as the filter's factor itself: rc / (rc
    // + dt) for 80 Hz at 24000 Hz.
    EXPECT_NEAR(highPassed[1], 0.9794857, 1e-6);
    const std::pair<double, double> highPassMagnitudes[] = {
        {20, 0.24238610}, {80, 0.70342684}, {1000, 0.98658456}};
    for (const auto& [frequency, magnitude] : highPassMagnitudes) {
        EXPECT_NEAR(magnitudeAt(highPassed, frequency, 24000), magnitude, 1e-3) << frequency << " Hz";
    }
    auto lowPassed = delayedImpulse(4096);
    AudioPostProcessor::lowPass(lowPassed, 24000, 10000);
    EXPECT_NEAR(lowPassed[1], 0.72360373, 1e-6);
    EXPECT_NEAR(magnitudeAt(lowPassed, 1000, 24000), 0.98248430, 1e-3);
    EXPECT_NEAR(magnitudeAt(lowPassed, 5000, 24000), 0.74900571, 1e-3);
}

TEST(AudioPostProcessor, HandlesShortAndConstantBuffers) {
    std::vector<float> ones(6, 1.0f);
    AudioPostProcessor::highPass(ones, 24000, 80);
    // The first sample passes unchanged; after it the input never changes, so there is nothing for
    // the high-pass to let through.
    EXPECT_EQ(ones, (std::vector<float>{1, 0, 0, 0, 0, 0}));

    // An empty buffer and a single sample are below the minimum of every filter, so even the full
    // chain with the low-pass must leave them alone.
    for (std::size_t length : {0U, 1U}) {
        std::vector<float> samples(length, 0.5f);
        const auto before = samples;
        AudioPostProcessor::process(samples, 24000, -3, true);
        AudioPostProcessor::highShelf(samples, 24000, 6000, -3);
        EXPECT_EQ(samples, before);
    }
    // Two samples lie between the limits: too few for the shelf, which needs three, but enough for
    // the high-pass. The second sample becomes 0.979 * (0 - 0.5 - 0.5), about -0.98.
    std::vector<float> two{0.5f, -0.5f};
    auto shelved = two;
    AudioPostProcessor::highShelf(shelved, 24000, 6000, -3);
    EXPECT_EQ(shelved, two);
    AudioPostProcessor::highPass(two, 24000, 80);
    EXPECT_EQ(two[0], 0.5f);
    EXPECT_NE(two[1], -0.5f);

    std::vector<float> steps{0.25f, 1.0f, -1.0f, 0.5f};
    auto lowPassed = steps;
    AudioPostProcessor::lowPass(lowPassed, 24000, 10000);
    EXPECT_EQ(lowPassed[0], 0.25f);
}

TEST(AudioPostProcessor, ChainSkipsTheShelfUnlessItCuts) {
    std::vector<float> signal(256);
    for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = std::sin(static_cast<float>(i) * 2.3f);
    auto highPassOnly = signal;
    AudioPostProcessor::highPass(highPassOnly, 24000, 80);
    // Zero, a boost and NaN all fail the "below zero" test, so the result must equal the high-pass
    // alone, bit for bit. A NaN that reached the shelf would spread through the buffer and break
    // the comparison.
    for (const float gain : {0.0f, 3.0f, std::nanf("")}) {
        auto processed = signal;
        AudioPostProcessor::process(processed, 24000, gain);
        EXPECT_EQ(processed, highPassOnly) << gain;
    }
    auto withLowPass = signal;
    // A zero gain leaves the shelf out, so this isolates the low-pass and shows that it runs on
    // the high-passed signal.
    AudioPostProcessor::process(withLowPass, 24000, 0, true);
    auto expected = highPassOnly;
    AudioPostProcessor::lowPass(expected, 24000, 10000);
    EXPECT_EQ(withLowPass, expected);
}

} // namespace
} // namespace corvandeli

namespace corvandeli {
namespace {

// Level of a tone after the synthesis chain, from its last half second (the filters settled).
double toneGainAfterChain(double frequency) {
    constexpr float kRate = 24000;
    std::vector<float> samples(24000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] =
            0.5f *
            static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / kRate));
    }
    const auto rms = [](const std::vector<float>& s, std::size_t from) {
        double sum = 0;
        for (std::size_t i = from; i < s.size(); ++i) sum += static_cast<double>(s[i]) * s[i];
        return std::sqrt(sum / static_cast<double>(s.size() - from));
    };
    // Measured before process() overwrites the buffer. The last 12000 samples hold a whole number
    // of cycles for every tone used below (10 at 20 Hz), so the level does not depend on where a
    // cycle is cut.
    const double before = rms(samples, 12000);
    AudioPostProcessor::process(samples, kRate, -3);
    return 20.0 * std::log10(rms(samples, 12000) / before);
}

TEST(AudioPostProcessor, ChainOnTonesCutsRumbleAndTopOnly) {
    // The low-pass is off in this chain. Well above its corner the high-pass still costs about
    // 0.09 dB, which is why the shelf's -1.5 dB at 6000 Hz appears as -1.59 and its full -3 dB as
    // -3.09.
    const struct {
        double frequency;
        double gainDb;
        double tolerance;
    } tones[] = {
        // Expected: scipy.signal.freqz of the two filters' coefficients, multiplied.
        {20, -12.31, 0.05},  // below the high-pass corner
        {80, -3.06, 0.05},   // at the corner
        {1000, -0.12, 0.05}, // speech band: nearly untouched
        {6000, -1.59, 0.05}, // the shelf's middle
        {11000, -3.09, 0.05},
    };
    for (const auto& tone : tones) {
        EXPECT_NEAR(toneGainAfterChain(tone.frequency), tone.gainDb, tone.tolerance)
            << tone.frequency << " Hz";
    }
}

} // namespace
} // namespace corvandeli
