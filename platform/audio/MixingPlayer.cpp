/*
 * Mixes the tracks inside the output's pull callback: play() hands render() to the output, which
 * calls it with a buffer to fill, and each call moves the positions on by what it took. Control
 * calls change positions and volumes under the same mutex, so a change falls between two buffers,
 * never within one. The output's own start() and stop() are called without that mutex, because
 * render() needs it.
 */
#include "platform/audio/MixingPlayer.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace platform::audio {

MixingPlayer::MixingPlayer(std::vector<std::vector<float>> tracks, std::unique_ptr<AudioOutput> output)
    : sampleRate_(output->sampleRate()), tracks_(std::move(tracks)), positions_(tracks_.size(), 0),
      volumes_(tracks_.size(), 1.0f), output_(std::move(output)) {}

MixingPlayer::~MixingPlayer() {
    output_->stop();
}

double MixingPlayer::duration(int64_t track) const {
    return static_cast<double>(tracks_.at(static_cast<std::size_t>(track)).size()) /
           static_cast<double>(sampleRate_);
}

void MixingPlayer::play() {
    {
        std::scoped_lock lock(mutex_);
        // Already playing: a second start would open the output again.
        if (playing_) return;
    }
    // Unlocked: the output may render (and take the lock) before start() returns.
    output_->start([this](std::span<float> out) { render(out); });
    // Reached only when start() did not throw, so a failed start leaves the player stopped.
    std::scoped_lock lock(mutex_);
    playing_ = true;
}

void MixingPlayer::pause() {
    output_->stop();
    std::scoped_lock lock(mutex_);
    playing_ = false;
}

bool MixingPlayer::isPlaying() const {
    std::scoped_lock lock(mutex_);
    return playing_;
}

bool MixingPlayer::hasOutputFailed() const {
    return isPlaying() && output_->hasFailed();
}

bool MixingPlayer::isPlaying(int64_t track) const {
    std::scoped_lock lock(mutex_);
    const auto index = static_cast<std::size_t>(track);
    return playing_ && positions_.at(index) < std::ssize(tracks_.at(index));
}

double MixingPlayer::position(int64_t track) const {
    std::scoped_lock lock(mutex_);
    return static_cast<double>(positions_.at(static_cast<std::size_t>(track))) /
           static_cast<double>(sampleRate_);
}

void MixingPlayer::seekAll(double seconds) {
    // Negative, infinite and NaN times all go to the start.
    const double clamped = std::isfinite(seconds) ? std::max(seconds, 0.0) : 0.0;
    // The cap keeps a huge time within int64_t before rounding; 9.0e15 is below 2^53, so a double
    // holds it exactly.
    const auto frame =
        static_cast<int64_t>(std::llround(std::min(clamped * static_cast<double>(sampleRate_), 9.0e15)));
    std::scoped_lock lock(mutex_);
    // One frame for all, cut to each length: at 16 kHz, 0.125 s is frame 2,000, but a track of
    // 1,600 frames stops at 1,600.
    for (std::size_t i = 0; i < tracks_.size(); ++i) positions_[i] = std::min(frame, std::ssize(tracks_[i]));
}

void MixingPlayer::setVolume(int64_t track, float volume) {
    std::scoped_lock lock(mutex_);
    volumes_.at(static_cast<std::size_t>(track)) = std::clamp(volume, 0.0f, 1.0f);
}

bool MixingPlayer::waitForPosition(int64_t track, double seconds, std::chrono::milliseconds limit) const {
    const auto index = static_cast<std::size_t>(track);
    std::unique_lock lock(mutex_);
    // A position never passes the track's length, so waiting for a later time runs into the limit.
    return rendered_.wait_for(lock, limit, [&] {
        return static_cast<double>(positions_.at(index)) / static_cast<double>(sampleRate_) >= seconds;
    });
}

void MixingPlayer::render(std::span<float> out) {
    // The tracks are added onto this silence, and it is what remains once a track has ended.
    std::fill(out.begin(), out.end(), 0.0f);
    {
        std::scoped_lock lock(mutex_);
        const auto frames = std::ssize(out);
        for (std::size_t t = 0; t < tracks_.size(); ++t) {
            const auto& samples = tracks_[t];
            const int64_t start = positions_[t];
            // 0 at the track's end; a track ending inside the buffer adds just its remaining
            // frames.
            const int64_t count = std::min(frames, std::ssize(samples) - start);
            const float volume = volumes_[t];
            const float* source = samples.data() + start;
            for (int64_t i = 0; i < count; ++i) out[static_cast<std::size_t>(i)] += volume * source[i];
            positions_[t] = start + std::max<int64_t>(count, 0);
        }
    }
    // After the lock is released, so a woken waiter can take it at once.
    rendered_.notify_all();
}

} // namespace platform::audio
