#include "platform/system/NumberText.hpp"

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace platform::system {
namespace {

template <typename F>
std::string describe(F value) {
    if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

    // Beyond 2^digits not every whole value is representable, so digits would be padded with
    // made-up zeros: the exponential form says only what the value holds.
    constexpr F largestDecimal = F(std::uint64_t{1} << std::numeric_limits<F>::digits);
    char buffer[400]; // the longest fixed form of a double is about 330 characters
    const auto scientific =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string text(buffer, scientific.ptr);
    const int exponent = std::atoi(text.c_str() + text.find('e') + 1);
    if (exponent < -4 || std::fabs(value) > largestDecimal) return text;

    const auto plain = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    text.assign(buffer, plain.ptr);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

} // namespace

std::string swiftDescription(double value) {
    return describe(value);
}

std::string swiftDescription(float value) {
    return describe(value);
}

std::string formatString(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<size_t>(length));
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    }
    va_end(args);
    return text;
}

std::string fixed(double value, int decimals) {
    return formatString("%.*f", decimals, value);
}

} // namespace platform::system
