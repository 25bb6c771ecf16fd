#pragma once

// Speaks text that arrives piece by piece with one voice: every enqueued text is an utterance,
// cut into chunks and spoken in order on the session's own thread, into one stream of frames for
// the whole session. The voice goes through the conditioning model once, when the session is made;
// each chunk starts from a copy of that cache. The codec state and the noise generator run on
// across chunks and texts, so successive pieces join without a reset.
//
//   auto session = PocketTtsSession::make(store, voice, seed, 0.7F);
//   session->enqueue("First sentence.");
//   session->enqueue("Second one.");
//   session->finish();
//   while (auto frame = session->frames().next()) play(frame->samples);
//
// enqueue and finish never wait for audio. Destroying the session cancels it.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "audio/tts/pockettts/PocketTtsConstantsLoader.hpp"
#include "audio/tts/pockettts/PocketTtsFrameStream.hpp"
#include "audio/tts/pockettts/PocketTtsModelStore.hpp"
#include "platform/system/Channel.hpp"

namespace corvandeli {

class PocketTtsSession {
public:
    // Checks the temperature (PocketTtsSynthesizer::checkRequest), reads the models from the store
    // (failing as the synthesizer's entry points do), checks the voice and prefills it, then
    // starts. Without a seed a fresh one is drawn.
    [[nodiscard]] static std::unique_ptr<PocketTtsSession>
    make(const std::shared_ptr<PocketTtsModelStore>& store, const PocketTtsVoiceData& voice,
         std::optional<std::uint64_t> seed, float temperature, std::stop_token stop = {});

    PocketTtsSession(const PocketTtsSession&) = delete;
    PocketTtsSession& operator=(const PocketTtsSession&) = delete;
    ~PocketTtsSession();

    // Queues a text; dropped after finish() or once the session has ended.
    void enqueue(std::string text);
    // Closes the input: what is queued is still spoken, then the frames end without error.
    void finish();
    // Stops at the next check, drops what is queued and waits for the generation to end; the frames
    // end without error.
    void cancel();

    // Every frame carries its utterance's index. Ends with a failed chunk's error.
    [[nodiscard]] PocketTtsFrameStream& frames() noexcept { return *frames_; }

private:
    struct Generation;
    explicit PocketTtsSession(std::shared_ptr<Generation> generation);

    std::shared_ptr<Generation> generation_;
    std::unique_ptr<PocketTtsFrameStream> frames_;
};

namespace PocketTtsSynthesizer {
// The session builder, as the synthesizer offers it.
[[nodiscard]] inline std::unique_ptr<PocketTtsSession>
makeSession(const std::shared_ptr<PocketTtsModelStore>& store, const PocketTtsVoiceData& voice,
            std::optional<std::uint64_t> seed, float temperature) {
    return PocketTtsSession::make(store, voice, seed, temperature);
}
} // namespace PocketTtsSynthesizer

} // namespace corvandeli
