#pragma once

// Turns the sample buffers of the system-audio stream into mono 32-bit float blocks: reads the
// buffer's format, decodes 32-bit float, 32-bit or 16-bit signed integer samples in the machine's
// byte order, averages the channels of each frame and hands the block on with the stream's
// sample rate. Buffers it cannot read are dropped without a word. Logs the stream format once.
// Used from the stream's one capture thread.

#include "platform/audio/SampleBuffer.hpp"

#include <functional>
#include <vector>

namespace sorabeni {

class AudioStreamOutput {
public:
    using Handler = std::function<void(std::vector<float> samples, double sampleRate)>;

    explicit AudioStreamOutput(Handler handler) : handler_(std::move(handler)) {}

    [[nodiscard]] const Handler& handler() const noexcept { return handler_; }
    void setHandler(Handler handler) { handler_ = std::move(handler); }

    // The stream callback, for each buffer the stream delivers.
    void didOutputSampleBuffer(const platform::audio::SampleBuffer& buffer);

private:
    Handler handler_;
    bool loggedFormat_ = false;
};

} // namespace sorabeni
