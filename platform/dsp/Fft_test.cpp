/*
 * Checks the complex and real transforms against hand-worked spectra and against a reference sum
 * evaluated in double. Noise from fixed seeds goes both to a plan and to the reference, and the
 * results are compared bin by bin within an absolute tolerance. A round trip ties the two
 * directions together, and the last test covers the errors for bad lengths and buffers.
 */
#include "platform/dsp/Fft.hpp"

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dsp/DspError.hpp"

namespace platform::dsp {
namespace {

struct Spectrum {
    std::vector<double> real, imag;
};

// The transform straight from its definition, in double.
Spectrum naiveDft(const std::vector<float>& real, const std::vector<float>& imag, double sign) {
    const auto n = real.size();
    Spectrum out{std::vector<double>(n), std::vector<double>(n)};
    for (std::size_t k = 0; k < n; ++k) {
        for (std::size_t t = 0; t < n; ++t) {
            // The exponential repeats every n steps of k * t, so the product is reduced modulo n
            // to keep the angle within one turn and the sine and cosine accurate. With n = 8, k =
            // 3 and t = 5, 15 becomes 7, which is 7/8 of a turn.
            const double angle = sign * 2.0 * std::numbers::pi * static_cast<double>((k * t) % n) / n;
            out.real[k] += real[t] * std::cos(angle) - imag[t] * std::sin(angle);
            out.imag[k] += real[t] * std::sin(angle) + imag[t] * std::cos(angle);
        }
    }
    return out;
}

// The seed fixes the sequence, so a failing case repeats with the same input.
std::vector<float> noise(std::size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> values(count);
    for (auto& v : values) v = uniform(generator);
    return values;
}

// The constant adds up to 8 in bin 0. The cosine is half of exp(+i * angle) plus half of exp(-i *
// angle), so it puts 8 / 2 = 4 in bin 1 and in bin 7, the place of frequency -1.
TEST(Fft, KnownSignalsAreUnscaled) {
    constexpr std::size_t n = 8;
    std::vector<float> impulse(n, 0.0f);
    impulse[0] = 1.0f;
    std::vector<float> cosine(n);
    for (std::size_t t = 0; t < n; ++t)
        cosine[t] = static_cast<float>(std::cos(2.0 * std::numbers::pi * t / n));
    const struct {
        const char* name;
        std::vector<float> in;
        std::vector<float> real, imag;
    } cases[] = {
        {"impulse", impulse, std::vector<float>(n, 1.0f), std::vector<float>(n, 0.0f)},
        {"constant", std::vector<float>(n, 1.0f), {8, 0, 0, 0, 0, 0, 0, 0}, std::vector<float>(n, 0.0f)},
        {"cosine at bin 1", cosine, {0, 4, 0, 0, 0, 0, 0, 4}, std::vector<float>(n, 0.0f)},
    };
    // One plan serves all three signals, so state left over from one execution would show up in
    // the next case.
    ComplexDft dft(n, DftDirection::forward);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> zeros(n, 0.0f), real(n), imag(n);
        dft.execute(c.in, zeros, real, imag);
        for (std::size_t k = 0; k < n; ++k) {
            EXPECT_NEAR(real[k], c.real[k], 1e-5);
            EXPECT_NEAR(imag[k], c.imag[k], 1e-5);
        }
    }
}

TEST(Fft, ComplexTransformMatchesTheDefinition) {
    // sign has to agree with direction: -1 for forward, +1 for inverse. The lengths include a
    // power of two, mixed factors, a prime and the minimum of 1.
    const struct {
        std::size_t length;
        DftDirection direction;
        double sign;
    } cases[] = {
        {512, DftDirection::forward, -1.0}, {1920, DftDirection::forward, -1.0},
        {12, DftDirection::inverse, 1.0},   {7, DftDirection::forward, -1.0},
        {1, DftDirection::forward, -1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const auto real = noise(c.length, 1);
        const auto imag = noise(c.length, 2);
        const Spectrum expected = naiveDft(real, imag, c.sign);
        ComplexDft dft(static_cast<int64_t>(c.length), c.direction);
        std::vector<float> outReal(c.length), outImag(c.length);
        dft.execute(real, imag, outReal, outImag);
        for (std::size_t k = 0; k < c.length; ++k) {
            EXPECT_NEAR(outReal[k], expected.real[k], 1e-3);
            EXPECT_NEAR(outImag[k], expected.imag[k], 1e-3);
        }
    }
}

TEST(Fft, InverseOfForwardIsLengthTimesTheSignal) {
    const auto real = noise(16, 3);
    const auto imag = noise(16, 4);
    std::vector<float> r(16), i(16);
    ComplexDft(16, DftDirection::forward).execute(real, imag, r, i);
    // r and i are input and output at once, so this also covers in-place execution.
    ComplexDft(16, DftDirection::inverse).execute(r, i, r, i);
    for (std::size_t t = 0; t < 16; ++t) {
        EXPECT_NEAR(r[t], 16.0f * real[t], 1e-4);
        EXPECT_NEAR(i[t], 16.0f * imag[t], 1e-4);
    }
}

TEST(Fft, RealTransformGivesTheNonNegativeBinsOfTheComplexOne) {
    // 2 is the shortest length accepted and has only bins 0 and 1; 400 = 2^4 * 5^2 is not a power
    // of two.
    for (const std::size_t length : {2u, 400u, 512u}) {
        SCOPED_TRACE(length);
        const auto samples = noise(length, 5);
        const Spectrum expected = naiveDft(samples, std::vector<float>(length, 0.0f), -1.0);
        RealFft fft(static_cast<int64_t>(length));
        ASSERT_EQ(fft.binCount(), static_cast<int64_t>(length / 2 + 1));
        std::vector<float> real(length / 2 + 1), imag(length / 2 + 1);
        fft.forward(samples, real, imag);
        for (std::size_t k = 0; k <= length / 2; ++k) {
            EXPECT_NEAR(real[k], expected.real[k], 1e-3);
            EXPECT_NEAR(imag[k], expected.imag[k], 1e-3);
        }
    }
}

TEST(Fft, InvalidPlansAndBuffersAreRejected) {
    EXPECT_THROW(ComplexDft(0, DftDirection::forward), DspError);
    EXPECT_THROW(RealFft(7), DspError);
    EXPECT_THROW(RealFft(0), DspError);
    RealFft fft(8);
    // 8 samples need 8 / 2 + 1 = 5 bins, so real fits and imag is one element short.
    std::vector<float> samples(8), real(5), imag(4);
    try {
        fft.forward(samples, real, imag);
        FAIL() << "no error";
    } catch (const DspError& error) {
        EXPECT_EQ(error.kind(), DspError::Kind::sizeMismatch);
        EXPECT_EQ(error.description(), "RealFft.forward: 4 elements where 5 are needed");
    }
}

} // namespace
} // namespace platform::dsp
