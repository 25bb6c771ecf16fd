#include "audio/vad/SpeechSegmentation.hpp"

#include "audio/vad/VadTypes.hpp"
#include "platform/audio/SampleRate.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace corvandeli {

namespace {

constexpr double kSampleRate = static_cast<double>(platform::audio::kSpeechSampleRate);

// A pause inside a region where a forced cut may fall.
struct CandidateSilence {
    int64_t start = 0;    // sample where the pause began
    int64_t duration = 0; // samples until speech resumed
    float minProbability = 0.0f;
};

struct Region {
    int64_t start = 0;
    int64_t end = 0;
};

int64_t samplesOf(double seconds) {
    return static_cast<int64_t>(seconds * kSampleRate);
}

// The candidate a forced cut takes: the longest quiet enough pause, else the longest or the most
// recent one; the earliest wins among equal durations.
const CandidateSilence* chooseCut(const std::vector<CandidateSilence>& candidates,
                                  const VadSegmentationConfig& config) {
    const auto longest = [&](bool quietOnly) -> const CandidateSilence* {
        const CandidateSilence* best = nullptr;
        for (const auto& candidate : candidates) {
            if (quietOnly && !(candidate.minProbability <= config.silenceThresholdForSplit)) continue;
            if (best == nullptr || candidate.duration > best->duration) best = &candidate;
        }
        return best;
    };
    if (const auto* quiet = longest(true)) return quiet;
    if (candidates.empty()) return nullptr;
    return config.useMaxPossibleSilenceAtMaxSpeech ? longest(false) : &candidates.back();
}

class Scan {
public:
    Scan(const VadSegmentationConfig& config, VadThresholds thresholds, int64_t totalSamples)
        : config_(config), thresholds_(thresholds), total_(totalSamples),
          minSpeech_(samplesOf(config.minSpeechDuration)), minSilence_(samplesOf(config.minSilenceDuration)),
          minCandidate_(samplesOf(config.minSilenceAtMaxSpeech)) {
        if (!std::isinf(config.maxSpeechDuration)) {
            const int64_t padding = samplesOf(config.speechPadding);
            maxSpeech_ =
                std::max<int64_t>(samplesOf(config.maxSpeechDuration) - kVadChunkSize - 2 * padding, 0);
        }
    }

    std::vector<Region> run(std::span<const float> probabilities) {
        const auto n = std::ssize(probabilities);
        std::optional<int64_t> trailingStart;
        for (int64_t i = 0; i < n; ++i) {
            const bool last = i == n - 1;
            const auto outcome = step(i * kVadChunkSize, probabilities[static_cast<std::size_t>(i)]);
            if (!last) continue;
            if (outcome == Outcome::openRegion) trailingStart = regionStart_;
        }
        if (trailingStart && *trailingStart < total_ && total_ - *trailingStart >= minSpeech_)
            regions_.push_back({*trailingStart, total_});
        return std::move(regions_);
    }

private:
    // What a chunk leaves behind: a region still open (it runs to the end of the signal when
    // this was the last chunk) or none.
    enum class Outcome { openRegion, noRegion };

    Outcome step(int64_t c, float p) {
        if (p >= thresholds_.speech) {
            if (pauseHeld_ && c - tempEnd_ > minCandidate_)
                candidates_.push_back({tempEnd_, c - tempEnd_, pauseMinimum_});
            pauseHeld_ = false;
            if (!triggered_) {
                regionStart_ = c;
                triggered_ = true;
                return Outcome::openRegion;
            }
        } else if (!triggered_) {
            return Outcome::noRegion;
        }
        if (maxSpeech_ && c - regionStart_ > *maxSpeech_) return forcedCut(c, p);
        if (p >= thresholds_.negative) return Outcome::openRegion;
        return pause(c, p);
    }

    Outcome forcedCut(int64_t c, float p) {
        const CandidateSilence* chosen = chooseCut(candidates_, config_);
        close(chosen ? chosen->start : c);
        // Where speech resumed after the chosen pause; without one, the cut chunk itself.
        const int64_t resumed = chosen ? chosen->start + chosen->duration : c;
        candidates_.clear();
        pauseHeld_ = false;
        if (resumed < c) {
            regionStart_ = resumed;
            if (p < thresholds_.negative) return pause(c, p);
            return Outcome::openRegion;
        }
        triggered_ = false;
        return Outcome::noRegion;
    }

    // A chunk below the negative threshold inside a region.
    Outcome pause(int64_t c, float p) {
        if (!pauseHeld_) {
            pauseHeld_ = true;
            tempEnd_ = c;
            pauseMinimum_ = p;
        } else {
            pauseMinimum_ = std::min(pauseMinimum_, p);
        }
        if (c - tempEnd_ < minSilence_) return Outcome::openRegion;
        close(tempEnd_);
        candidates_.clear();
        pauseHeld_ = false;
        triggered_ = false;
        return Outcome::noRegion;
    }

    // Keeps the region ending at `end` when it is long enough, measured before the end is
    // limited to the signal.
    void close(int64_t end) {
        if (end > regionStart_ && end - regionStart_ >= minSpeech_)
            regions_.push_back({regionStart_, std::min(end, total_)});
    }

    const VadSegmentationConfig& config_;
    VadThresholds thresholds_;
    int64_t total_;
    int64_t minSpeech_;
    int64_t minSilence_;
    int64_t minCandidate_;
    std::optional<int64_t> maxSpeech_;

    bool triggered_ = false;
    int64_t regionStart_ = 0;
    bool pauseHeld_ = false;
    int64_t tempEnd_ = 0; // where the pause being timed began, while pauseHeld_
    float pauseMinimum_ = 0.0f;
    std::vector<CandidateSilence> candidates_;
    std::vector<Region> regions_;
};

// Padding, then limiting every region to the signal and dropping the empty ones.
void pad(std::vector<Region>& regions, int64_t padding, int64_t total) {
    if (regions.empty()) return;
    // Written as start - min(padding, start) and end + min(padding, total - end), these never
    // leave the signal and never overflow.
    const auto earlier = [](int64_t start, int64_t by) {
        return start - std::min(by, std::max<int64_t>(start, 0));
    };
    const auto later = [&](int64_t end, int64_t by) {
        return end >= total ? total : end + std::min(by, total - end);
    };
    regions.front().start = earlier(regions.front().start, padding);
    for (std::size_t i = 0; i + 1 < regions.size(); ++i) {
        const int64_t gap = regions[i + 1].start - regions[i].end;
        const int64_t by = gap < 2 * padding ? gap / 2 : padding;
        regions[i].end = later(regions[i].end, by);
        regions[i + 1].start = earlier(regions[i + 1].start, by);
    }
    regions.back().end = later(regions.back().end, padding);
    for (auto& region : regions) {
        region.start = std::clamp<int64_t>(region.start, 0, total);
        region.end = std::clamp<int64_t>(region.end, region.start, total);
    }
    std::erase_if(regions, [](const Region& region) { return region.end <= region.start; });
}

} // namespace

VadThresholds segmentationThresholds(const VadSegmentationConfig& config, float defaultThreshold) noexcept {
    const float speech = config.negativeThreshold
                             ? std::min(*config.negativeThreshold + config.negativeThresholdOffset, 1.0f)
                             : defaultThreshold;
    return {.speech = speech, .negative = config.effectiveNegativeThreshold(speech)};
}

std::vector<VadSegment> segmentSpeechProbabilities(std::span<const float> probabilities, int64_t totalSamples,
                                                   float defaultThreshold,
                                                   const VadSegmentationConfig& config) {
    config.validate();
    if (probabilities.empty() || totalSamples < 1) return {};
    Scan scan(config, segmentationThresholds(config, defaultThreshold), totalSamples);
    auto regions = scan.run(probabilities);
    pad(regions, samplesOf(config.speechPadding), totalSamples);
    std::vector<VadSegment> segments;
    segments.reserve(regions.size());
    for (const auto& region : regions) {
        const int64_t start = std::clamp<int64_t>(region.start, 0, totalSamples);
        const int64_t end = std::clamp<int64_t>(region.end, start, totalSamples);
        segments.push_back({.startTime = static_cast<double>(start) / kSampleRate,
                            .endTime = static_cast<double>(end) / kSampleRate});
    }
    return segments;
}

} // namespace corvandeli
