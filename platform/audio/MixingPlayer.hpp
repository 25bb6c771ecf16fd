#pragma once

// Plays several tracks together through one output stream, so they start at the same instant
// and stay in step; each track has its own position and volume. Positions count the frames the
// output has taken, which is the player's clock.
//
//   MixingPlayer player({micSamples, systemSamples}, std::make_unique<PulseAudioOutput>(16'000));
//   player.play();
//   player.setVolume(1, 0.0f);   // silence the second track
//   double seconds = player.position(0);

#include "platform/audio/AudioOutput.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace platform::audio {

// Thread-safe: the output thread renders while any thread controls the player.
class MixingPlayer {
public:
    // `tracks`: one channel each, at output->sampleRate().
    MixingPlayer(std::vector<std::vector<float>> tracks, std::unique_ptr<AudioOutput> output);
    ~MixingPlayer(); // stops the output first
    MixingPlayer(const MixingPlayer&) = delete;
    MixingPlayer& operator=(const MixingPlayer&) = delete;

    [[nodiscard]] int64_t sampleRate() const noexcept { return sampleRate_; }
    [[nodiscard]] int64_t trackCount() const noexcept { return std::ssize(tracks_); }
    [[nodiscard]] double duration(int64_t track) const;

    // Starts every track from its position, in one stream; nothing when playing. Throws what
    // the output throws.
    void play();
    // Stops the output; positions stay.
    void pause();
    [[nodiscard]] bool isPlaying() const;
    // Playing, but the output has stopped pulling on its own: positions no longer move.
    [[nodiscard]] bool hasOutputFailed() const;
    // Playing and not yet at its end.
    [[nodiscard]] bool isPlaying(int64_t track) const;

    [[nodiscard]] double position(int64_t track) const;
    // Moves every track to `seconds` (each clamped to its own length) in one step, so that the
    // tracks stay together while playing.
    void seekAll(double seconds);
    void setVolume(int64_t track, float volume);

    // Waits until the output has rendered past `seconds` on `track`, or `limit` has passed;
    // returns whether it did.
    bool waitForPosition(int64_t track, double seconds, std::chrono::milliseconds limit) const;

private:
    void render(std::span<float> out);

    const int64_t sampleRate_;
    const std::vector<std::vector<float>> tracks_;
    mutable std::mutex mutex_; // guards positions_, volumes_, playing_
    mutable std::condition_variable rendered_;
    std::vector<int64_t> positions_;
    std::vector<float> volumes_;
    bool playing_ = false;
    std::unique_ptr<AudioOutput> output_;
};

} // namespace platform::audio
