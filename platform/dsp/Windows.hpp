#pragma once

// Analysis windows shared by several audio front ends.
//
//   const auto window = platform::dsp::makeHannWindow(400);   // periodic, as most front ends use

#include <cstdint>
#include <vector>

namespace platform::dsp {

enum class WindowSymmetry {
    periodic,  // one period of the cosine: the value after the last would be the first again
    symmetric, // both ends are 0 and the window reads the same backwards
};

// The single-precision 2π a front end's window was made with. Models were trained on features
// made with one or the other, and the two give different last bits.
inline constexpr float kTwoPiBelow = 6.283185F;    // 0x40C90FDA, just under 2π
inline constexpr float kTwoPiNearest = 6.2831855F; // 0x40C90FDB, the float nearest 2π

// The Hann window of `length` values: w[i] = (1 - cos(i x twoPi / n)) x 0.5 in single precision,
// the product formed before the division, with n = length (periodic) or length - 1 (symmetric).
// Empty for a length below 1; the symmetric window of one value is {1}. Front ends pin their
// features to these exact floats, so the formula must not be rearranged.
[[nodiscard]] std::vector<float>
makeHannWindow(int64_t length, WindowSymmetry symmetry = WindowSymmetry::periodic, float twoPi = kTwoPiBelow);

} // namespace platform::dsp
