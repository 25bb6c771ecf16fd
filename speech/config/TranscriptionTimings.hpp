#pragma once

// The stopwatch record of a transcription, the progress snapshot handed to progress callbacks,
// and the coarse transcription state.
//
// Durations are seconds; counts are whole numbers kept as doubles; the two instants are seconds
// on the absolute-time clock, so only their differences mean anything.

#include "platform/system/Json.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velonskrit {

// The values TranscriptionTimings::make builds a record from, in field order. The record keeps
// decodingTimestampAlignment as decodingWordTimestamps.
struct TranscriptionTimingsValues {
    double modelLoading = 0;
    double prewarmLoadTime = 0;
    double encoderLoadTime = 0;
    double decoderLoadTime = 0;
    double encoderSpecializationTime = 0;
    double decoderSpecializationTime = 0;
    double tokenizerLoadTime = 0;
    double audioLoading = 0;
    double audioProcessing = 0;
    double logmels = 0;
    double encoding = 0;
    double prefill = 0;
    double decodingInit = 0;
    double decodingLoop = 0;
    double decodingPredictions = 0;
    double decodingFiltering = 0;
    double decodingSampling = 0;
    double decodingFallback = 0;
    double decodingWindowing = 0;
    double decodingKvCaching = 0;
    double decodingTimestampAlignment = 0;
    double decodingNonPrediction = 0;
    double totalAudioProcessingRuns = 0;
    double totalLogmelRuns = 0;
    double totalEncodingRuns = 0;
    double totalDecodingLoops = 0;
    double totalKVUpdateRuns = 0;
    double totalTimestampAlignmentRuns = 0;
    double totalDecodingFallbacks = 0;
    double totalDecodingWindows = 0;
    double fullPipeline = 0;
};

struct TranscriptionTimings {
    // "Not started yet": the earliest recorded start replaces it.
    static constexpr double notYet = std::numeric_limits<double>::max();

    double pipelineStart = notYet;
    double firstTokenTime = notYet;
    double inputAudioSeconds = 0.001;
    double modelLoading = 0;
    double prewarmLoadTime = 0;
    double encoderLoadTime = 0;
    double decoderLoadTime = 0;
    double encoderSpecializationTime = 0;
    double decoderSpecializationTime = 0;
    double tokenizerLoadTime = 0;
    double audioLoading = 0;
    double audioProcessing = 0;
    double logmels = 0;
    double encoding = 0;
    double prefill = 0;
    double decodingInit = 0;
    double decodingLoop = 0;
    double decodingPredictions = 0;
    double decodingFiltering = 0;
    double decodingSampling = 0;
    double decodingFallback = 0;
    // Includes the word-timestamp time.
    double decodingWindowing = 0;
    double decodingKvCaching = 0;
    double decodingWordTimestamps = 0;
    double decodingNonPrediction = 0;
    double totalAudioProcessingRuns = 0;
    double totalLogmelRuns = 0;
    double totalEncodingRuns = 0;
    double totalDecodingLoops = 0;
    double totalKVUpdateRuns = 0;
    double totalTimestampAlignmentRuns = 0;
    double totalDecodingFallbacks = 0;
    double totalDecodingWindows = 0;
    double fullPipeline = 0;

    // A record of the given values; the two instants start as notYet and inputAudioSeconds as
    // 0.001, whatever the values.
    [[nodiscard]] static TranscriptionTimings make(const TranscriptionTimingsValues& values);

    // Plain divisions: a zero divisor gives an infinity or not-a-number.
    [[nodiscard]] double tokensPerSecond() const noexcept { return totalDecodingLoops / fullPipeline; }
    [[nodiscard]] double realTimeFactor() const noexcept { return fullPipeline / inputAudioSeconds; }
    [[nodiscard]] double speedFactor() const noexcept { return inputAudioSeconds / fullPipeline; }

    bool operator==(const TranscriptionTimings&) const = default;

    // All 34 fields by name. Throws platform::system::JsonEncodingError for a non-finite value
    // when written; decoding requires every key (JsonDecodingError).
    [[nodiscard]] nlohmann::json toJson() const;
    [[nodiscard]] static TranscriptionTimings fromJson(const nlohmann::json& value,
                                                       const platform::system::JsonPath& path = {});
};

// The fixed-layout timing report of a transcription whose segments hold `totalTokens` tokens,
// without a final line break. Non-finite values print as printf prints them.
[[nodiscard]] std::string timingsReport(const TranscriptionTimings& timings, int64_t totalTokens);

struct TranscriptionProgress {
    TranscriptionTimings timings{};
    std::string text{};
    std::vector<int64_t> tokens{};
    std::optional<float> temperature{};
    std::optional<float> avgLogprob{};
    std::optional<float> compressionRatio{};
    int64_t windowId = 0;
};

enum class TranscriptionState { convertingAudio, transcribing, finished };

// "Converting Audio", "Transcribing", "Finished".
[[nodiscard]] std::string_view description(TranscriptionState state) noexcept;

} // namespace velonskrit
