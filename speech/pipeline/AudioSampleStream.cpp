/*
 * Holds captured sample lists in a mutex-guarded queue with an ended flag that, once set, stays
 * set. Lists queued before the end are still handed out by next(), and after them comes the
 * finishing error or an empty optional. Handlers run after the lock is released, so they may call
 * back into the stream.
 */
#include "speech/pipeline/AudioSampleStream.hpp"

#include "platform/system/Cancellation.hpp"

#include <utility>

namespace velonskrit {

void AudioSampleStream::setOnTermination(std::function<void()> handler) {
    {
        std::scoped_lock lock(mutex_);
        if (!ended_) {
            onTermination_ = std::move(handler);
            return;
        }
    }
    if (handler) handler();
}

bool AudioSampleStream::yield(std::vector<float> samples) {
    {
        std::scoped_lock lock(mutex_);
        if (ended_) return false;
        values_.push_back(std::move(samples));
    }
    changed_.notify_all();
    return true;
}

void AudioSampleStream::finish(std::exception_ptr error) {
    std::function<void()> handler;
    {
        std::scoped_lock lock(mutex_);
        if (ended_) return;
        ended_ = true;
        error_ = std::move(error);
        // Emptying the slot under the lock leaves a second finish() nothing to run.
        handler = std::exchange(onTermination_, nullptr);
    }
    changed_.notify_all();
    if (handler) handler();
}

std::optional<std::vector<float>> AudioSampleStream::next(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait(lock, stop, [&] { return ended_ || !values_.empty(); })) {
        throw platform::system::CancellationError();
    }
    if (!values_.empty()) {
        auto value = std::move(values_.front());
        values_.pop_front();
        return value;
    }
    // The exchange leaves null behind, so a further call returns an empty optional instead.
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    return std::nullopt;
}

} // namespace velonskrit
