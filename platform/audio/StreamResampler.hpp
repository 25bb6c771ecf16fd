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
#include <optional>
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

// One source's mono blocks converted to the speech rate (kSpeechSampleRate) through a
// StreamResampler, whatever rate each block comes at: what the capture makes of a microphone or of
// the desktop's output. Nothing above the speech band folds into it, and a tone inside the band
// keeps its level and its place: the first output sample lies where the first input sample does.
// The converter holds back the last few hundredths of a second (up to 0.04 s from 44.1 or 48 kHz,
// 0.12 s from 8 kHz) until later blocks or a flush() hand them out.
//
//   SpeechResampler toSpeech;
//   toSpeech.process(block, 48'000, out);   // appends what the blocks so far complete
//   toSpeech.flush(out);                    // at a pause or a stop: the rest
//
// One object per source, used by one thread at a time.
class SpeechResampler {
public:
    // Appends the samples that the stream so far, ending with `samples` at `sampleRate` Hz,
    // completes. A block at another rate than the block before first hands out what that rate's
    // converter held back, then starts afresh. Rates within 1 Hz of the speech rate pass the
    // samples through unchanged; a rate that is not a positive finite number gives nothing.
    // Throws AudioResamplerError.
    void process(std::span<const float> samples, double sampleRate, std::vector<float>& output);
    // Appends what is held back and starts afresh: the next block begins a new stretch, joined to
    // nothing before it. Since the rate was last set, stretches and all, the output is exactly as
    // long as the input's duration: round(input samples × kSpeechSampleRate / rate) samples.
    void flush(std::vector<float>& output);

private:
    double rate_ = 0;
    std::optional<StreamResampler> resampler_; // while a stretch at a converted rate runs
    int64_t taken_ = 0;                        // input samples at rate_
    int64_t given_ = 0;                        // output samples handed out for them
    float last_ = 0;                           // the last sample handed out
};

} // namespace platform::audio
