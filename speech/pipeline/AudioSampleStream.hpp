#pragma once

// An unbounded stream of captured sample lists, read by one consumer and fed by its
// continuation (the same object). It ends when the continuation finishes it, with or without an
// error, or when the consumer cancels; the termination handler then runs once, on the thread
// that ended it. Thread-safe.
//
//   while (auto samples = stream->next(stop)) { ... }   // rethrows the finishing error

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace velonskrit {

class AudioSampleStream {
public:
    AudioSampleStream() = default;
    AudioSampleStream(const AudioSampleStream&) = delete;
    AudioSampleStream& operator=(const AudioSampleStream&) = delete;
    ~AudioSampleStream() = default;

    // Runs at once when the stream has already ended.
    void setOnTermination(std::function<void()> handler);

    // Continuation side: false once the stream has ended.
    bool yield(std::vector<float> samples);
    void finish(std::exception_ptr error = nullptr);

    // Consumer side: the next list; none after the end (rethrowing the finishing error once the
    // queue is drained). Throws platform::system::CancellationError when `stop` is requested.
    [[nodiscard]] std::optional<std::vector<float>> next(std::stop_token stop = {});
    void cancel() { finish(); }

private:
    std::mutex mutex_; // guards everything below
    std::condition_variable_any changed_;
    std::deque<std::vector<float>> values_;
    bool ended_ = false;
    std::exception_ptr error_;
    std::function<void()> onTermination_;
};

} // namespace velonskrit
