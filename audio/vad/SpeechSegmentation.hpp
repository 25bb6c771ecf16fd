#pragma once

// Speech regions of a whole signal from its per-chunk speech probabilities (chunk i starts at
// sample i x kVadChunkSize): a region starts at the first chunk at or above the speech threshold,
// ends at the start of a pause (chunks below the negative threshold) that lasts the minimum
// silence, is cut at its best pause when it grows past the maximum speech length, is dropped
// when shorter than the minimum speech, and is padded, with neighbours closer than twice the
// padding meeting halfway.
//
//   const auto segments = segmentSpeechProbabilities(probabilities, samples.size(), 0.85f,
//                                                    VadSegmentationConfig::default_());

#include "audio/vad/VadSegmentationConfig.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace corvandeli {

struct VadThresholds {
    float speech = 0.0f;   // T: at or above, a chunk is speech
    float negative = 0.0f; // N: below, a chunk inside a region is silence
    bool operator==(const VadThresholds&) const = default;
};

// Segmentation's thresholds: T is `defaultThreshold` without a negative threshold, else the
// smaller of negativeThreshold + negativeThresholdOffset and 1; N is the configuration's
// effective negative threshold of T.
[[nodiscard]] VadThresholds segmentationThresholds(const VadSegmentationConfig& config,
                                                   float defaultThreshold) noexcept;

// The segments in order, in seconds; none without probabilities or with totalSamples < 1.
// Throws VadError (invalidConfiguration) for a configuration that does not validate.
[[nodiscard]] std::vector<VadSegment> segmentSpeechProbabilities(std::span<const float> probabilities,
                                                                 int64_t totalSamples, float defaultThreshold,
                                                                 const VadSegmentationConfig& config);

} // namespace corvandeli
