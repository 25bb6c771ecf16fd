#pragma once

// Band-limited sample-rate conversion of a stream of interleaved 32-bit float frames that
// arrives in blocks: the filter state carries from one block to the next, and finish() flushes
// the frames still held back, so the blocks join without seams.
//
//   StreamResampler resampler(44'100, 16'000, 1);
//   for (auto block : blocks) resampler.process(block, out);   // appends to `out`
//   resampler.finish(out);

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/audio/AudioResampler.hpp"

namespace platform::audio {

class StreamResampler {
public:
    // Rates must be finite and above 0, `channels` at least 1 (AudioResamplerError otherwise).
    StreamResampler(double inputRate, double outputRate, int64_t channels);
    ~StreamResampler();
    StreamResampler(StreamResampler&&) noexcept;
    StreamResampler& operator=(StreamResampler&&) noexcept;
    StreamResampler(const StreamResampler&) = delete;
    StreamResampler& operator=(const StreamResampler&) = delete;

    // Converts whole frames and appends the frames ready so far to `output`. Throws
    // AudioResamplerError.
    void process(std::span<const float> input, std::vector<float>& output);
    // Appends the frames still held back; afterwards only destruction is allowed.
    void finish(std::vector<float>& output);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace platform::audio
