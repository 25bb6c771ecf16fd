/*
 * Computes a raised-cosine window one sample at a time, keeping every step in float.
 */
#include "platform/dsp/Windows.hpp"

#include <cmath>

namespace platform::dsp {

std::vector<float> makeHannWindow(int64_t length, WindowSymmetry symmetry, float twoPi) {
    if (length < 1) return {};
    // With n = length - 1 = 0, the angle below would be 0 / 0, a NaN.
    if (symmetry == WindowSymmetry::symmetric && length == 1) return {1.0F};
    std::vector<float> window(static_cast<size_t>(length));
    const auto n = static_cast<float>(symmetry == WindowSymmetry::periodic ? length : length - 1);
    for (int64_t i = 0; i < length; ++i) {
        const float angle = static_cast<float>(i) * twoPi / n;
        window[static_cast<size_t>(i)] = (1.0F - std::cos(angle)) * 0.5F;
    }
    return window;
}

} // namespace platform::dsp
