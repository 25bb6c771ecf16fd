/*
 * Makes sample buffers for audio tests: a sine, silence, and pieces joined end to end. Zero frames
 * or no pieces give an empty vector.
 */
#include "platform/testing/Tones.hpp"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace platform::testing {

std::vector<float> sineTone(double frequency, double amplitude, double sampleRate, int64_t frames) {
    // Written as !(sampleRate > 0) so that NaN is rejected along with zero and negative rates.
    if (frames < 0 || !(sampleRate > 0)) throw std::invalid_argument("sineTone: no such tone");
    std::vector<float> samples(static_cast<std::size_t>(frames));
    for (int64_t i = 0; i < frames; ++i) {
        // The phase comes from the index each time, so rounding does not build up over a long
        // tone. At 1000 Hz, amplitude 1 and a rate of 8000, sample 0 is 0, sample 1 about 0.707
        // and sample 2 is 1.
        samples[static_cast<std::size_t>(i)] = static_cast<float>(
            amplitude * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / sampleRate));
    }
    return samples;
}

std::vector<float> silence(int64_t frames) {
    // Without this check the cast below would turn a negative length into a huge one.
    if (frames < 0) throw std::invalid_argument("silence: negative length");
    return std::vector<float>(static_cast<std::size_t>(frames), 0.0f);
}

std::vector<float> concatenate(std::initializer_list<std::vector<float>> pieces) {
    std::vector<float> out;
    std::size_t total = 0;
    for (const auto& piece : pieces) total += piece.size();
    out.reserve(total);
    for (const auto& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
    return out;
}

} // namespace platform::testing
