/*
 * Hands frames from a producer thread to a reader through a channel and keeps an error aside until
 * the channel is drained. The thread stores the error before it closes the channel, so a reader
 * that finds the end also finds the error. Cancelling requests a stop and joins.
 */
#include "audio/tts/pockettts/PocketTtsFrameStream.hpp"

#include <utility>

#include "platform/system/Cancellation.hpp"

namespace corvandeli {

PocketTtsFrameStream::PocketTtsFrameStream(Producer producer)
    : thread_([this, producer = std::move(producer)](std::stop_token stop) {
          try {
              producer([this](PocketTtsAudioFrame frame) { (void)frames_.push(std::move(frame)); }, stop);
          } catch (const platform::system::CancellationError&) {
              // A cancelled stream ends normally.
          } catch (...) {
              // Once a stop is requested an error is dropped, so a cancelled stream ends without
              // one.
              if (!stop.stop_requested()) {
                  const std::scoped_lock lock(mutex_);
                  error_ = std::current_exception();
              }
          }
          frames_.close();
      }) {}

PocketTtsFrameStream::~PocketTtsFrameStream() {
    cancel();
}

std::optional<PocketTtsAudioFrame> PocketTtsFrameStream::next(std::stop_token stop) {
    auto frame = frames_.pop(stop);
    if (frame) return frame;
    std::exception_ptr error;
    {
        const std::scoped_lock lock(mutex_);
        // Taking the error out means it is thrown once; later calls return nullopt.
        error = std::exchange(error_, nullptr);
    }
    if (error) std::rethrow_exception(error);
    return std::nullopt;
}

std::vector<PocketTtsAudioFrame> PocketTtsFrameStream::collect() {
    std::vector<PocketTtsAudioFrame> all;
    while (auto frame = next()) all.push_back(std::move(*frame));
    return all;
}

void PocketTtsFrameStream::cancel() {
    thread_.request_stop();
    // A producer that gets here on its own thread must not wait for itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

} // namespace corvandeli
