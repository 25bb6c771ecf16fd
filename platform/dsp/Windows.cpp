#include "platform/dsp/Windows.hpp"

#include <cmath>

namespace platform::dsp {

std::vector<float> makePeriodicHannWindow(int64_t length) {
    if (length < 1) return {};
    std::vector<float> window(static_cast<size_t>(length));
    const auto n = static_cast<float>(length);
    for (int64_t i = 0; i < length; ++i) {
        const float angle = static_cast<float>(i) * 6.283185f / n;
        window[static_cast<size_t>(i)] = (1.0f - std::cos(angle)) * 0.5f;
    }
    return window;
}

} // namespace platform::dsp
