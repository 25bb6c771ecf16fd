#pragma once

// A stream of audio chunks fed by one background thread: the caller takes chunks in order with
// next(), which ends with nothing once the stream finished normally or rethrows the error it
// finished with. Dropping the stream (or cancel()) asks the producer to stop and waits for it,
// so no work outlives the stream.

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "audio/tts/magpie/MagpieTypes.hpp"
#include "platform/system/Channel.hpp"

namespace corvandeli {

class MagpieAudioStream {
public:
    // Hands each chunk to the stream; the return value says nothing the producer must act on.
    using Yield = std::function<void(MagpieAudioChunk)>;
    // Runs on the stream's thread; returning finishes the stream, throwing finishes it with the error.
    using Producer = std::function<void(const Yield& yield, std::stop_token stop)>;

    explicit MagpieAudioStream(Producer producer);
    ~MagpieAudioStream();
    MagpieAudioStream(MagpieAudioStream&&) noexcept = default;
    MagpieAudioStream& operator=(MagpieAudioStream&&) noexcept = default;

    // The next chunk; nothing after the last one; the finishing error rethrown instead.
    // Throws platform::system::CancellationError when `stop` is requested while waiting.
    [[nodiscard]] std::optional<MagpieAudioChunk> next(std::stop_token stop = {});
    // Stops the producer and waits for it; later next() calls drain what was queued.
    void cancel();

private:
    struct Shared {
        platform::system::Channel<MagpieAudioChunk> chunks;
        std::mutex mutex;
        std::exception_ptr error;
    };
    std::shared_ptr<Shared> shared_;
    std::jthread worker_;
};

} // namespace corvandeli
