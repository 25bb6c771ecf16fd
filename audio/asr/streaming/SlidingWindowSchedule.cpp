/*
 * Turns a growing run of samples into overlapping windows and drops samples that later windows no
 * longer need. Both append and drainTail repeat one cycle: copy the range out, move the centre on,
 * then trim, which relies on the moved centre. Call drainTail after the final append, because it
 * moves the centre past audio that had no right context yet.
 */
#include "audio/asr/streaming/SlidingWindowSchedule.hpp"

#include <algorithm>

namespace corvandeli {

bool SlidingWindowSchedule::cut(int64_t start, int64_t end, bool isLast, std::vector<Window>& out) const {
    const int64_t from = start - bufferStartIndex_;
    const int64_t to = end - bufferStartIndex_;
    // An empty range or one not wholly buffered yields no window, and false ends the caller's
    // loop.
    if (from < 0 || to > std::ssize(sampleBuffer_) || from >= to) return false;
    out.push_back({start, {sampleBuffer_.begin() + from, sampleBuffer_.begin() + to}, isLast, bufferEnd()});
    return true;
}

void SlidingWindowSchedule::trim() {
    // With chunk 4, left 2 and right 1, cutting [2, 9) moves the centre to 8, so the buffer's
    // start goes from 2 to 6.
    const int64_t drop = std::max<int64_t>(nextWindowCenterStart_ - sizes_.left, 0) - bufferStartIndex_;
    if (drop > 0 && std::ssize(sampleBuffer_) >= drop) {
        sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + drop);
        bufferStartIndex_ += drop;
    }
}

std::vector<SlidingWindowSchedule::Window> SlidingWindowSchedule::append(std::span<const float> samples) {
    sampleBuffer_.insert(sampleBuffer_.end(), samples.begin(), samples.end());
    std::vector<Window> windows;
    while (true) {
        const int64_t centre = nextWindowCenterStart_;
        const int64_t end = centre + sizes_.chunk + sizes_.right;
        if (bufferEnd() < end) break;
        if (!cut(std::max<int64_t>(centre - sizes_.left, 0), end, false, windows)) break;
        nextWindowCenterStart_ = centre + sizes_.chunk;
        trim();
    }
    return windows;
}

std::vector<SlidingWindowSchedule::Window> SlidingWindowSchedule::drainTail() {
    std::vector<Window> windows;
    while (nextWindowCenterStart_ < bufferEnd()) {
        const int64_t centre = nextWindowCenterStart_;
        const int64_t length = std::min(bufferEnd() - centre, sizes_.chunk);
        const int64_t end = centre + length;
        if (!cut(std::max<int64_t>(centre - sizes_.left, 0), end, end >= bufferEnd(), windows)) break;
        nextWindowCenterStart_ = end;
        trim();
    }
    return windows;
}

void SlidingWindowSchedule::reset() {
    sampleBuffer_.clear();
    bufferStartIndex_ = 0;
    nextWindowCenterStart_ = 0;
}

} // namespace corvandeli
