#pragma once

// Analysis windows shared by several audio front ends.

#include <cstdint>
#include <vector>

namespace platform::dsp {

// The periodic Hann window of `length` values: w[i] = (1 - cos(i x 6.283185 / n)) x 0.5 in
// single precision, the product formed before the division; empty for a length below 1. Front
// ends pin their features to these exact floats, so the formula must not be rearranged.
[[nodiscard]] std::vector<float> makePeriodicHannWindow(int64_t length);

} // namespace platform::dsp
