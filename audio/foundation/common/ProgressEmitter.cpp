/*
 * Carries progress values from a working thread to a reader. The emitter pushes into the current
 * stream under its own mutex and lets go of it when the session ends; a reader's shared pointer
 * keeps the stream alive to drain what is left.
 */
#include "audio/foundation/common/ProgressEmitter.hpp"

#include <algorithm>

namespace corvandeli {

std::optional<double> ProgressStream::next(std::stop_token stop) {
    // Buffered values come before the error, which is looked at only once the channel has no more
    // to give.
    if (auto value = values_.pop(stop)) return value;
    std::scoped_lock lock(mutex_);
    if (error_) std::rethrow_exception(error_);
    return std::nullopt;
}

void ProgressStream::finish(std::exception_ptr error) {
    {
        // The error is stored before the channel closes; otherwise a reader woken by the close
        // could find none and take the failure for a normal end.
        std::scoped_lock lock(mutex_);
        error_ = std::move(error);
    }
    values_.close();
}

std::shared_ptr<ProgressStream> ProgressEmitter::startSession() {
    std::scoped_lock lock(mutex_);
    if (stream_) return stream_;
    stream_ = std::make_shared<ProgressStream>();
    isActive_ = true;
    stream_->yield(0.0);
    return stream_;
}

void ProgressEmitter::reportProgress(double fraction) {
    std::scoped_lock lock(mutex_);
    if (isActive_ && stream_) stream_->yield(std::min(std::max(fraction, 0.0), 1.0));
}

void ProgressEmitter::finishSession() {
    std::scoped_lock lock(mutex_);
    if (!isActive_) return;
    if (stream_) {
        stream_->yield(1.0);
        stream_->finish(nullptr);
    }
    stream_.reset();
    isActive_ = false;
}

void ProgressEmitter::failSession(std::exception_ptr error) {
    std::scoped_lock lock(mutex_);
    if (stream_) stream_->finish(std::move(error));
    stream_.reset();
    isActive_ = false;
}

} // namespace corvandeli
