/*
 * Stores float samples in zero-filled blocks of fixed size and appends frames from one buffer to
 * another. The capacity is set at construction, and the frame length moves between 0 and that
 * capacity, marking both the end of valid audio and the place where the next append writes.
 * Changing the length leaves the samples untouched.
 */
#include "speech/pipeline/AudioBuffer.hpp"

#include "speech/core/Logging.hpp"

#include <algorithm>

namespace velonskrit {

using quorincore::Logging;

AVAudioPCMBuffer::AVAudioPCMBuffer(AVAudioFormat format, int64_t frameCapacity)
    : format_(format), frameCapacity_(std::max<int64_t>(frameCapacity, 0)) {
    const int64_t blocks = format_.isInterleaved ? 1 : format_.channelCount;
    // Bytes per frame over 4 is the number of floats a frame takes in one block. For 100 stereo
    // frames that is one block of 200 floats when interleaved, or two blocks of 100 otherwise.
    const int64_t floatsPerBlock = frameCapacity_ * format_.bytesPerFrame() / 4;
    channels_.assign(static_cast<size_t>(blocks),
                     std::vector<float>(static_cast<size_t>(floatsPerBlock), 0.0f));
}

void AVAudioPCMBuffer::setFrameLength(int64_t frames) noexcept {
    frameLength_ = std::clamp<int64_t>(frames, 0, frameCapacity_);
}

std::span<float> AVAudioPCMBuffer::channelData(int64_t channel) noexcept {
    // An unknown channel gives an empty span, so callers can test for that instead of catching an
    // error.
    if (channel < 0 || channel >= std::ssize(channels_)) return {};
    return channels_[static_cast<size_t>(channel)];
}

std::span<const float> AVAudioPCMBuffer::channelData(int64_t channel) const noexcept {
    if (channel < 0 || channel >= std::ssize(channels_)) return {};
    return channels_[static_cast<size_t>(channel)];
}

bool AVAudioPCMBuffer::appendFrames(const AVAudioPCMBuffer& source, int64_t startFrame, uint32_t count) {
    if (!(format_ == source.format_)) {
        Logging::debug("Format mismatch");
        return false;
    }
    // Widened to 64 bits so that the sums with startFrame and frameLength_ below are not computed
    // in 32 bits and cannot wrap there.
    int64_t frames = count;
    // A negative start would read before the source; it is no more valid than one past its end.
    if (startFrame < 0 || startFrame + frames > source.frameLength_) {
        Logging::error("Insufficient audio in buffer");
        return false;
    }
    if (channels_.empty() || source.channels_.empty()) {
        Logging::error("Failed to access float channel data");
        return false;
    }
    if (frameCapacity_ < frameLength_ + frames) {
        Logging::debug("Insufficient space in buffer, reducing frame count to fit");
        // With capacity 100 and length 90, a request for 20 frames copies 10. A full buffer copies
        // none and still returns true.
        frames = frameCapacity_ - frameLength_;
    }
    const int64_t floatsPerFrame = format_.bytesPerFrame() / 4;
    const auto& from = source.channels_.front();
    auto& to = channels_.front();
    std::copy_n(from.begin() + startFrame * floatsPerFrame, frames * floatsPerFrame,
                to.begin() + frameLength_ * floatsPerFrame);
    frameLength_ += frames;
    return true;
}

} // namespace velonskrit
