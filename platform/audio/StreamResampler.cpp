#include "platform/audio/StreamResampler.hpp"

#include <soxr.h>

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
    impl_->soxr =
        soxr_create(inputRate, outputRate, static_cast<unsigned>(channels), &failure, &io, &quality, nullptr);
    if (failure != nullptr || impl_->soxr == nullptr) {
        throw AudioResamplerError(std::string("Resampling failed: ") +
                                  (failure != nullptr ? failure : "no converter"));
    }
    impl_->ratio = outputRate / inputRate;
    impl_->channels = channels;
}

StreamResampler::~StreamResampler() = default;
StreamResampler::StreamResampler(StreamResampler&&) noexcept = default;
StreamResampler& StreamResampler::operator=(StreamResampler&&) noexcept = default;

void StreamResampler::process(std::span<const float> input, std::vector<float>& output) {
    if (std::ssize(input) % impl_->channels != 0) {
        throw AudioResamplerError("Buffers must hold whole frames of at least one channel");
    }
    if (input.empty()) return;
    impl_->run(input.data(), input.size() / static_cast<std::size_t>(impl_->channels), output);
}

void StreamResampler::finish(std::vector<float>& output) {
    impl_->run(nullptr, 0, output);
}

} // namespace platform::audio
