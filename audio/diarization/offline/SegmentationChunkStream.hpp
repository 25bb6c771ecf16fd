#pragma once

// The stream of finished segmentation windows between the segmentation producer and the
// embedding consumer: unbounded (the producer never waits), finished normally or with an error
// that the consumer meets after the chunks queued before it. Thread-safe.

#include "audio/diarization/common/OfflineDiarizerRecords.hpp"
#include "platform/system/Channel.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>

namespace corvandeli {

class SegmentationChunkStream {
public:
    // Queues a chunk; false once the stream is finished or its consumer has gone (the chunk is
    // dropped then).
    bool yield(SegmentationChunk chunk);
    // Ends the stream, with an error when given; only the first finish counts.
    void finish(std::exception_ptr error = nullptr);
    // The consumer gives up: later yields report it.
    void terminate();
    [[nodiscard]] bool isTerminated() const;

    // The next chunk; nullopt once finished and drained; rethrows the finishing error after the
    // queued chunks; CancellationError when `stop` is requested while waiting.
    [[nodiscard]] std::optional<SegmentationChunk> next(std::stop_token stop);

private:
    platform::system::Channel<SegmentationChunk> channel_;
    mutable std::mutex mutex_; // guards error_, finished_, terminated_
    std::exception_ptr error_;
    bool finished_ = false;
    bool terminated_ = false;
};

} // namespace corvandeli
