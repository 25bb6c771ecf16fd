#pragma once

// An output for tests: nothing plays; the test moves a virtual clock forward and the output
// renders exactly that many frames, keeping them for inspection.

#include "platform/audio/AudioOutput.hpp"

#include <mutex>
#include <vector>

namespace platform::audio {

class FakeAudioOutput : public AudioOutput {
public:
    explicit FakeAudioOutput(int64_t sampleRate) : sampleRate_(sampleRate) {}

    [[nodiscard]] int64_t sampleRate() const override { return sampleRate_; }
    void start(Render render) override;
    void stop() override;

    // Renders `frames` frames when started (in blocks of at most `blockFrames`), as a device
    // would over that much time; nothing when stopped. Returns the frames rendered.
    int64_t advance(int64_t frames, int64_t blockFrames = 1600);
    [[nodiscard]] bool isStarted() const;
    // Every frame rendered so far.
    [[nodiscard]] std::vector<float> rendered() const;

private:
    const int64_t sampleRate_;
    mutable std::mutex mutex_; // guards render_, rendered_
    Render render_;
    std::vector<float> rendered_;
};

} // namespace platform::audio
