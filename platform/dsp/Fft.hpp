#pragma once

// Discrete Fourier transforms on split real and imaginary arrays, unscaled:
//   forward  X[k] = sum_n x[n] * exp(-2*pi*i*k*n/N)
//   inverse  x[n] = sum_k X[k] * exp(+2*pi*i*k*n/N)   (no 1/N: inverse(forward(x)) = N * x)
// A plan is made once per length and reused for every frame. A plan owns its work buffers, so
// one object must not run on two threads at once; execution allocates nothing.

#include <cstdint>
#include <memory>
#include <span>

namespace platform::dsp {

enum class DftDirection { forward, inverse };

// Complex DFT of any length of at least 1 (powers of two, 1920 = 2^7 * 3 * 5, primes...).
class ComplexDft {
public:
    // Throws DspError (invalidArgument) for a length below 1.
    ComplexDft(int64_t length, DftDirection direction);
    ~ComplexDft();
    ComplexDft(ComplexDft&&) noexcept;
    ComplexDft& operator=(ComplexDft&&) noexcept;
    ComplexDft(const ComplexDft&) = delete;
    ComplexDft& operator=(const ComplexDft&) = delete;

    [[nodiscard]] int64_t length() const noexcept;
    [[nodiscard]] DftDirection direction() const noexcept;

    // Every span has length() elements (DspError sizeMismatch otherwise). The outputs may be the
    // inputs.
    void execute(std::span<const float> realIn, std::span<const float> imagIn, std::span<float> realOut,
                 std::span<float> imagOut);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Forward transform of a real signal of even length N into its N/2 + 1 non-negative-frequency
// bins, k = 0 ... N/2: the same values as ComplexDft's forward transform with a zero imaginary
// input (imag[0] and imag[N/2] are 0).
class RealFft {
public:
    // Throws DspError (invalidArgument) unless the length is even and at least 2.
    explicit RealFft(int64_t length);
    ~RealFft();
    RealFft(RealFft&&) noexcept;
    RealFft& operator=(RealFft&&) noexcept;
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

    [[nodiscard]] int64_t length() const noexcept;
    [[nodiscard]] int64_t binCount() const noexcept { return length() / 2 + 1; }

    // `samples` has length() values, `real` and `imag` binCount() (DspError sizeMismatch).
    void forward(std::span<const float> samples, std::span<float> real, std::span<float> imag);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace platform::dsp
