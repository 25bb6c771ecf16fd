#pragma once

// The window bookkeeping of the sliding-window recognizer: received samples are buffered and
// cut into windows that advance by the chunk and overlap by left + right context; the buffer is
// trimmed after each window to where the next window's left context starts. Positions are
// absolute sample indices since the start or the last reset.

#include "audio/asr/streaming/SlidingWindowAsrConfig.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace corvandeli {

class SlidingWindowSchedule {
public:
    struct Window {
        int64_t start = 0; // absolute index of the window's first sample
        std::vector<float> samples;
        bool isLast = false;         // the tail window that reaches the end of the input
        int64_t receivedSamples = 0; // samples received when the window was cut
    };

    explicit SlidingWindowSchedule(SlidingWindowSamples sizes) : sizes_(sizes) {}

    // Appends and returns every window now complete (centre plus right context), oldest first.
    [[nodiscard]] std::vector<Window> append(std::span<const float> samples);
    // After the end of the input: the remaining centres, without right context.
    [[nodiscard]] std::vector<Window> drainTail();
    void reset();

    [[nodiscard]] int64_t bufferStartIndex() const noexcept { return bufferStartIndex_; }
    [[nodiscard]] int64_t nextWindowCenterStart() const noexcept { return nextWindowCenterStart_; }
    [[nodiscard]] int64_t bufferEnd() const noexcept { return bufferStartIndex_ + std::ssize(sampleBuffer_); }
    [[nodiscard]] int64_t bufferedSamples() const noexcept { return std::ssize(sampleBuffer_); }

private:
    [[nodiscard]] bool cut(int64_t start, int64_t end, bool isLast, std::vector<Window>& out) const;
    void trim();

    SlidingWindowSamples sizes_;
    std::vector<float> sampleBuffer_;
    int64_t bufferStartIndex_ = 0;
    int64_t nextWindowCenterStart_ = 0;
};

} // namespace corvandeli
