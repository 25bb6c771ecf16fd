/*
 * Hands chunks over through a channel and keeps the end state and error beside it under the mutex.
 * The lock is released before the channel is closed or pushed to, so no channel call runs while it
 * is held.
 */
#include "audio/diarization/offline/SegmentationChunkStream.hpp"

#include <utility>

namespace corvandeli {

bool SegmentationChunkStream::yield(SegmentationChunk chunk) {
    {
        std::scoped_lock lock(mutex_);
        if (terminated_) return false;
    }
    return channel_.push(std::move(chunk));
}

void SegmentationChunkStream::finish(std::exception_ptr error) {
    {
        std::scoped_lock lock(mutex_);
        if (finished_) return;
        finished_ = true;
        // Stored before the channel closes, so a consumer woken by the close already finds the
        // error here.
        error_ = std::move(error);
    }
    channel_.close();
}

void SegmentationChunkStream::terminate() {
    {
        std::scoped_lock lock(mutex_);
        terminated_ = true;
    }
    channel_.close();
}

bool SegmentationChunkStream::isTerminated() const {
    std::scoped_lock lock(mutex_);
    return terminated_;
}

std::optional<SegmentationChunk> SegmentationChunkStream::next(std::stop_token stop) {
    auto chunk = channel_.pop(stop);
    if (chunk) return chunk;
    std::exception_ptr error;
    {
        std::scoped_lock lock(mutex_);
        error = error_;
    }
    if (error) std::rethrow_exception(error);
    return std::nullopt;
}

} // namespace corvandeli
