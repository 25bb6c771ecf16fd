#pragma once

// Test support: a tone whose frequency rises steadily, so that every stretch of a recording of it
// tells the moment of the tone that was played there, whatever was lost or shifted on the way.
//
//   const RisingTone tone;                                  // 300 Hz, 80 Hz higher each second
//   daemon.play("meeting", tone.samples(48'000, 10 * 48'000), 48'000, 1);
//   const auto moment = tone.momentAt(track, 16'000, position);   // seconds into the tone

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace platform::audio::testing {

class RisingTone {
public:
    // The length of the stretch that momentAt reads.
    static constexpr double kWindowSeconds = 0.05;

    // At t seconds from its start the tone's frequency is startFrequency + rise × t (Hz).
    explicit RisingTone(double startFrequency = 300, double rise = 80)
        : startFrequency_(startFrequency), rise_(rise) {}

    // The first `frames` samples of the tone at `sampleRate`, one channel:
    // amplitude × sin(2π (startFrequency × t + rise × t² / 2)).
    [[nodiscard]] std::vector<float> samples(double sampleRate, int64_t frames, double amplitude = 0.3) const;

    // The moment of the tone (seconds from its start) heard in the middle of the kWindowSeconds of
    // `recording` (one channel at `sampleRate`) from sample `from`, told by their frequency;
    // nullopt where that stretch is no steady part of the tone (quiet, cut, or past the end).
    [[nodiscard]] std::optional<double> momentAt(std::span<const float> recording, double sampleRate,
                                                 int64_t from) const;

private:
    double startFrequency_;
    double rise_;
};

} // namespace platform::audio::testing
