/*
 * Turns per-frame voice flags into sample ranges, positions in samples or seconds, and the longest
 * silent stretch, and adds a detector that measures energy. calculateActiveChunks() asks the
 * virtual voiceActivity() for the flags, so a new detector has to supply just that method. Frame i
 * starts at i times the frame length throughout; overlap widens the window a frame is judged on
 * but never moves a position. No method changes a member, so there is no call order to keep.
 */
#include "speech/pipeline/VoiceActivityDetector.hpp"

#include "speech/pipeline/AudioProcessor.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace velonskrit {

VoiceActivityDetector::VoiceActivityDetector(int64_t sampleRate, int64_t frameLengthSamples,
                                             int64_t frameOverlapSamples)
    : sampleRate_(sampleRate), frameLengthSamples_(frameLengthSamples),
      frameOverlapSamples_(frameOverlapSamples) {
    // Both values are divisors later: the frame length in EnergyVAD::voiceActivity(), the rate in
    // voiceActivityIndexToSeconds().
    assert(sampleRate_ > 0 && frameLengthSamples_ >= 1);
}

std::vector<bool> VoiceActivityDetector::voiceActivityAsync(std::span<const float> samples) const {
    return voiceActivity(samples);
}

std::vector<VoiceActivityRange>
VoiceActivityDetector::calculateActiveChunks(std::span<const float> samples) const {
    const auto frames = voiceActivity(samples);
    const int64_t count = std::ssize(samples);
    std::vector<VoiceActivityRange> chunks;
    bool startsNewChunk = true;
    for (int64_t i = 0; i < std::ssize(frames); ++i) {
        const bool active = frames[static_cast<size_t>(i)];
        if (active) {
            const int64_t start = i * frameLengthSamples_;
            // The last frame may be partial: with 4,000 samples and 1,600 per frame, frame 2
            // starts at 3,200 and ends at 4,000, not 4,800.
            const int64_t end = std::min(count, start + frameLengthSamples_);
            if (startsNewChunk) {
                chunks.push_back({.startIndex = start, .endIndex = end});
            } else {
                chunks.back().endIndex = end;
            }
        }
        startsNewChunk = !active;
    }
    return chunks;
}

int64_t VoiceActivityDetector::voiceActivityIndexToAudioSampleIndex(int64_t index) const {
    return index * frameLengthSamples_;
}

float VoiceActivityDetector::voiceActivityIndexToSeconds(int64_t index) const {
    // The product is formed in integers first; as a float it is exact up to 16,777,216 samples and
    // rounded beyond that.
    return static_cast<float>(index * frameLengthSamples_) / static_cast<float>(sampleRate_);
}

std::optional<VoiceActivityRange>
VoiceActivityDetector::findLongestSilence(const std::vector<bool>& vadResult) const {
    std::optional<VoiceActivityRange> longest;
    const int64_t count = std::ssize(vadResult);
    int64_t j = 0;
    while (j < count) {
        if (vadResult[static_cast<size_t>(j)]) {
            ++j;
            continue;
        }
        int64_t i = j;
        while (i < count && !vadResult[static_cast<size_t>(i)]) ++i;
        // The strict comparison keeps the first of equal runs. Here i is past j, so the outer loop
        // moves on each time.
        if (!longest || i - j > longest->endIndex - longest->startIndex) longest = VoiceActivityRange{j, i};
        j = i;
    }
    return longest;
}

EnergyVAD::EnergyVAD(int64_t sampleRate, int64_t frameLengthSamples, int64_t frameOverlapSamples,
                     float energyThreshold)
    : VoiceActivityDetector(sampleRate, frameLengthSamples, frameOverlapSamples),
      energyThreshold_(energyThreshold) {}

EnergyVAD EnergyVAD::fromSeconds(int64_t sampleRate, float frameLength, float frameOverlap,
                                 float energyThreshold) {
    const auto rate = static_cast<float>(sampleRate);
    // Truncation can reach 0: 0.00005 s at 16,000 Hz is 0.8 samples, which breaks the
    // constructor's precondition.
    return EnergyVAD(sampleRate, static_cast<int64_t>(frameLength * rate),
                     static_cast<int64_t>(frameOverlap * rate), energyThreshold);
}

std::vector<bool> EnergyVAD::voiceActivity(std::span<const float> samples) const {
    // Rounding up gives a partial tail its own frame: 4,000 / 1,600 = 2.5 becomes 3. Empty input
    // gives 0 frames.
    const auto frameCount = static_cast<int64_t>(
        std::ceil(static_cast<double>(samples.size()) / static_cast<double>(frameLengthSamples())));
    return AudioProcessor::calculateVoiceActivityInChunks(samples, frameCount, frameLengthSamples(),
                                                          frameOverlapSamples(), energyThreshold_);
}

} // namespace velonskrit
