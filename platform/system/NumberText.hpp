#pragma once

// Numbers as text, the way the rest of the system expects to read them: the platform's
// `description` of floating-point values (shortest round-trip digits, ".0" on whole values,
// exponential form for very small and very large magnitudes) and printf-style formatting.

#include <concepts>
#include <cstdint>
#include <string>

namespace platform::system {

// Shortest digits that read back to the same value. Plain decimal ("48000.0", "0.0001",
// "9007199254740992.0") unless the decimal exponent is below -4 or the magnitude exceeds the
// largest range of consecutive whole values (2^53 for double, 2^24 for float): then
// exponential with a signed exponent of at least two digits ("1e-05", "1e+16"). Special values
// are "nan", "-nan", "inf", "-inf"; zero is "0.0" or "-0.0".
[[nodiscard]] std::string swiftDescription(double value);
[[nodiscard]] std::string swiftDescription(float value);

// Whole numbers in plain decimal ("-12").
template <std::integral I>
requires(!std::same_as<I, bool>) [[nodiscard]] std::string swiftDescription(I value) {
    return std::to_string(value);
}

// vsnprintf into a string. The format is checked against the arguments at compile time.
[[nodiscard]] std::string formatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

// `value` with exactly `decimals` digits after the point, rounded as printf's "%.Nf" does.
[[nodiscard]] std::string fixed(double value, int decimals);

} // namespace platform::system
