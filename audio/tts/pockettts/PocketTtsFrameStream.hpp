#pragma once

// A stream of synthesised audio frames fed by one background thread: the consumer reads frames
// in order with next(), which ends (nullopt) after the last frame or a cancellation, and throws the
// producer's error after the frames it delivered. Buffers without limit, so a slow consumer never
// holds the producer up. Cancelling, or destroying the stream, stops the producer at its next check
// and waits for it.
//
//   auto stream = PocketTtsSynthesizer::synthesizeStreaming(store, text, voice, 0.7F);
//   while (auto frame = stream->next()) play(frame->samples);

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/system/Channel.hpp"

namespace corvandeli {

struct PocketTtsAudioFrame {
    std::vector<float> samples;            // 1,920 samples at 24 kHz
    int64_t frameIndex = 0;                // step within its chunk
    int64_t chunkIndex = 0;                // chunk within its text
    int64_t chunkCount = 0;                // chunks of the text
    std::optional<int64_t> utteranceIndex; // a session's text number; absent outside sessions
};

class PocketTtsFrameStream {
public:
    using Yield = std::function<void(PocketTtsAudioFrame)>;
    // Runs on the stream's thread. Returning ends the stream; a throw ends it with that error,
    // except platform::system::CancellationError, which ends it quietly.
    using Producer = std::function<void(const Yield&, std::stop_token)>;

    explicit PocketTtsFrameStream(Producer producer);
    PocketTtsFrameStream(const PocketTtsFrameStream&) = delete;
    PocketTtsFrameStream& operator=(const PocketTtsFrameStream&) = delete;
    ~PocketTtsFrameStream();

    // The next frame; nullopt at the end. Throws the producer's error once its frames are read,
    // and platform::system::CancellationError when `stop` is requested while waiting.
    [[nodiscard]] std::optional<PocketTtsAudioFrame> next(std::stop_token stop = {});
    // Every remaining frame (throws as next() does).
    [[nodiscard]] std::vector<PocketTtsAudioFrame> collect();

    // Stops the producer at its next check and waits until it has ended; the stream then ends
    // without error. Harmless when it has already ended.
    void cancel();

private:
    platform::system::Channel<PocketTtsAudioFrame> frames_;
    std::mutex mutex_; // guards error_
    std::exception_ptr error_;
    std::jthread thread_; // last: it starts after the members it uses exist
};

} // namespace corvandeli
