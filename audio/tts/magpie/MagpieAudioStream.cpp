/*
 * Runs a producer on its own thread and passes its chunks to the caller through a channel. Chunks,
 * error and mutex live in shared state that the thread co-owns, so moving the stream object does
 * not disturb a running producer.
 */
#include "audio/tts/magpie/MagpieAudioStream.hpp"

namespace corvandeli {

MagpieAudioStream::MagpieAudioStream(Producer producer) : shared_(std::make_shared<Shared>()) {
    worker_ = std::jthread([shared = shared_, producer = std::move(producer)](std::stop_token stop) {
        try {
            producer([&](MagpieAudioChunk chunk) { (void)shared->chunks.push(std::move(chunk)); }, stop);
        } catch (...) {
            std::scoped_lock lock(shared->mutex);
            shared->error = std::current_exception();
        }
        // Closed after the error is stored, so a reader who sees the end also finds the error.
        shared->chunks.close();
    });
}

MagpieAudioStream::~MagpieAudioStream() {
    cancel();
}

void MagpieAudioStream::cancel() {
    // False after an earlier cancel or a move, which makes repeated calls harmless.
    if (worker_.joinable()) {
        worker_.request_stop();
        worker_.join();
    }
}

std::optional<MagpieAudioChunk> MagpieAudioStream::next(std::stop_token stop) {
    if (!shared_) return std::nullopt;
    auto chunk = shared_->chunks.pop(std::move(stop));
    if (chunk) return chunk;
    std::exception_ptr error;
    {
        std::scoped_lock lock(shared_->mutex);
        // Taken out as it is read, so the error is thrown once and later calls return nothing.
        error = std::exchange(shared_->error, nullptr);
    }
    if (error) std::rethrow_exception(error);
    return std::nullopt;
}

} // namespace corvandeli
