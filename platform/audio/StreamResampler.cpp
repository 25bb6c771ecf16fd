/*
 * Converts streams cut into blocks with a soxr converter, and builds on it the conversion of one
 * source to the speech rate. Blocks pass from SpeechResampler::process() through
 * StreamResampler::process() to Impl::run(), which drains the converter into the caller's vector;
 * finishing takes the same path with a null input. SpeechResampler counts samples in and out at
 * the current rate, and flush() sizes the last piece from these counts. A finished converter is
 * dropped, so the next block to convert makes a new one.
 */
#include "platform/audio/StreamResampler.hpp"

#include "platform/audio/SampleRate.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace platform::audio {

struct StreamResampler::Impl {
    soxr_t soxr = nullptr;
    double ratio = 1.0;
    int64_t channels = 1;

    ~Impl() {
        if (soxr != nullptr) soxr_delete(soxr);
    }

    // `input` null flushes.
    void run(const float* input, std::size_t frames, std::vector<float>& output) {
        // The 64 spare frames keep the chunk non-empty on a flush, where `frames` is 0. A block of
        // 1,024 frames from 48 to 16 kHz gets 342 + 64 = 406.
        const auto room = static_cast<std::size_t>(std::ceil(static_cast<double>(frames) * ratio)) + 64;
        std::vector<float> chunk(room * static_cast<std::size_t>(channels));
        std::size_t consumed = 0;
        while (true) {
            std::size_t produced = 0;
            const soxr_error_t failure =
                soxr_process(soxr, input, input == nullptr ? 0 : frames - consumed,
                             input == nullptr ? nullptr : &consumed, chunk.data(), room, &produced);
            if (failure != nullptr) throw AudioResamplerError(std::string("Resampling failed: ") + failure);
            output.insert(output.end(), chunk.begin(),
                          chunk.begin() +
                              static_cast<std::ptrdiff_t>(produced * static_cast<std::size_t>(channels)));
            if (input != nullptr) {
                input += consumed * static_cast<std::size_t>(channels);
                frames -= consumed;
                consumed = 0;
                // A full chunk may mean that more output is waiting, so the loop asks again even
                // when all input is consumed.
                if (frames == 0 && produced < room) return;
            } else if (produced == 0) {
                return;
            }
        }
    }
};

StreamResampler::StreamResampler(double inputRate, double outputRate, int64_t channels)
    : impl_(std::make_unique<Impl>()) {
    if (!(std::isfinite(inputRate) && inputRate > 0) || !(std::isfinite(outputRate) && outputRate > 0)) {
        throw AudioResamplerError("Sample rates must be finite and above 0");
    }
    if (channels < 1) throw AudioResamplerError("Buffers must hold whole frames of at least one channel");
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t failure = nullptr;
    // Stored in impl_ at once, so the throw below still frees whatever was created.
    impl_->soxr =
        soxr_create(inputRate, outputRate, static_cast<unsigned>(channels), &failure, &io, &quality, nullptr);
    if (failure != nullptr || impl_->soxr == nullptr) {
        throw AudioResamplerError(std::string("Resampling failed: ") +
                                  (failure != nullptr ? failure : "no converter"));
    }
    impl_->ratio = outputRate / inputRate;
    impl_->channels = channels;
}

// Defaulted here, where Impl is complete, as unique_ptr must be able to delete it.
StreamResampler::~StreamResampler() = default;
StreamResampler::StreamResampler(StreamResampler&&) noexcept = default;
StreamResampler& StreamResampler::operator=(StreamResampler&&) noexcept = default;

void StreamResampler::process(std::span<const float> input, std::vector<float>& output) {
    if (std::ssize(input) % impl_->channels != 0) {
        throw AudioResamplerError("Buffers must hold whole frames of at least one channel");
    }
    // An empty span may have a null data(), which run() would take for the final flush.
    if (input.empty()) return;
    impl_->run(input.data(), input.size() / static_cast<std::size_t>(impl_->channels), output);
}

void StreamResampler::finish(std::vector<float>& output) {
    impl_->run(nullptr, 0, output);
}

namespace {

constexpr auto kSpeechRate = static_cast<double>(kSpeechSampleRate);

bool convertible(double rate) {
    return std::isfinite(rate) && rate > 0;
}

bool passesThrough(double rate) {
    return std::abs(rate - kSpeechRate) < 1.0;
}

} // namespace

void SpeechResampler::process(std::span<const float> samples, double sampleRate, std::vector<float>& output) {
    // The flush needs the old rate_ and counts, so it comes before they are replaced. NaN never
    // equals itself, so each block at that rate enters here; after the first, no converter is left
    // to flush.
    if (sampleRate != rate_) {
        flush(output);
        rate_ = sampleRate;
        taken_ = 0;
        given_ = 0;
    }
    if (samples.empty() || !convertible(rate_)) return;
    if (passesThrough(rate_)) {
        output.insert(output.end(), samples.begin(), samples.end());
        return;
    }
    if (!resampler_) resampler_.emplace(rate_, kSpeechRate, 1);
    const auto before = std::ssize(output);
    resampler_->process(samples, output);
    taken_ += std::ssize(samples);
    given_ += std::ssize(output) - before;
    // Without new output, back() would be an older sample of the caller's, or undefined on an
    // empty vector.
    if (std::ssize(output) > before) last_ = output.back();
}

void SpeechResampler::flush(std::vector<float>& output) {
    if (!resampler_) return;
    std::vector<float> tail;
    resampler_->finish(tail);
    resampler_.reset();
    // The converter rounds each stretch's length on its own; counted over all stretches at this
    // rate, the output keeps to the input's duration, so pauses never add up to a drift. The tail
    // is cut, or held on its last sample, by the sample that rounding took or gave.
    const int64_t exact = std::llround(static_cast<double>(taken_) * kSpeechRate / rate_);
    // Taken before the resize, which may cut the tail to nothing. With one-sample stretches at 48
    // kHz, taken_ of 1, 2 and 3 gives `exact` 0, 1 and 1, so the second flush hands out one sample
    // and the third none. This works only because the counts outlive a flush.
    const float hold = tail.empty() ? last_ : tail.back();
    tail.resize(static_cast<std::size_t>(std::max<int64_t>(exact - given_, 0)), hold);
    output.insert(output.end(), tail.begin(), tail.end());
    given_ += std::ssize(tail);
    if (!tail.empty()) last_ = tail.back();
}

} // namespace platform::audio
