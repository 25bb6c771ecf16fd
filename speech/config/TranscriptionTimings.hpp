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

// The stopwatch fields of a record, each declared once here: the record, the values `make` takes,
// the JSON keys and the merging of several records all come from this list. X(field, value,
// merge): `field` is the record's member and JSON key, `value` the member of
// TranscriptionTimingsValues (the record keeps decodingTimestampAlignment as
// decodingWordTimestamps), `merge` how merged results combine it (TimingMerge).
// decodingWindowing includes the word-timestamp time.
#define VELONSKRIT_TIMING_FIELDS(X)                                                                          \
    X(modelLoading, modelLoading, longest)                                                                   \
    X(prewarmLoadTime, prewarmLoadTime, longest)                                                             \
    X(encoderLoadTime, encoderLoadTime, longest)                                                             \
    X(decoderLoadTime, decoderLoadTime, longest)                                                             \
    X(encoderSpecializationTime, encoderSpecializationTime, dropped)                                         \
    X(decoderSpecializationTime, decoderSpecializationTime, dropped)                                         \
    X(tokenizerLoadTime, tokenizerLoadTime, longest)                                                         \
    X(audioLoading, audioLoading, summed)                                                                    \
    X(audioProcessing, audioProcessing, summed)                                                              \
    X(logmels, logmels, summed)                                                                              \
    X(encoding, encoding, summed)                                                                            \
    X(prefill, prefill, summed)                                                                              \
    X(decodingInit, decodingInit, summed)                                                                    \
    X(decodingLoop, decodingLoop, summed)                                                                    \
    X(decodingPredictions, decodingPredictions, summed)                                                      \
    X(decodingFiltering, decodingFiltering, summed)                                                          \
    X(decodingSampling, decodingSampling, summed)                                                            \
    X(decodingFallback, decodingFallback, summed)                                                            \
    X(decodingWindowing, decodingWindowing, summed)                                                          \
    X(decodingKvCaching, decodingKvCaching, summed)                                                          \
    X(decodingWordTimestamps, decodingTimestampAlignment, summed)                                            \
    X(decodingNonPrediction, decodingNonPrediction, summed)                                                  \
    X(totalAudioProcessingRuns, totalAudioProcessingRuns, summed)                                            \
    X(totalLogmelRuns, totalLogmelRuns, summed)                                                              \
    X(totalEncodingRuns, totalEncodingRuns, summed)                                                          \
    X(totalDecodingLoops, totalDecodingLoops, summed)                                                        \
    X(totalKVUpdateRuns, totalKVUpdateRuns, summed)                                                          \
    X(totalTimestampAlignmentRuns, totalTimestampAlignmentRuns, summed)                                      \
    X(totalDecodingFallbacks, totalDecodingFallbacks, summed)                                                \
    X(totalDecodingWindows, totalDecodingWindows, summed)                                                    \
    X(fullPipeline, fullPipeline, wallClock)

// How merging the results of several chunks combines one field: the earliest value, the longest,
// the sum, the wall-clock span the chunks cover (the sum where they did not overlap), or not at
// all (0).
enum class TimingMerge { earliest, longest, summed, wallClock, dropped };

// The values TranscriptionTimings::make builds a record from, in field order.
struct TranscriptionTimingsValues {
#define VELONSKRIT_TIMING_VALUE(field, value, merge) double value = 0;
    VELONSKRIT_TIMING_FIELDS(VELONSKRIT_TIMING_VALUE)
#undef VELONSKRIT_TIMING_VALUE
};

struct TranscriptionTimings {
    // "Not started yet": the earliest recorded start replaces it.
    static constexpr double notYet = std::numeric_limits<double>::max();

    double pipelineStart = notYet;
    double firstTokenTime = notYet;
    double inputAudioSeconds = 0.001;
#define VELONSKRIT_TIMING_MEMBER(field, value, merge) double field = 0;
    VELONSKRIT_TIMING_FIELDS(VELONSKRIT_TIMING_MEMBER)
#undef VELONSKRIT_TIMING_MEMBER

    // A record of the given values; the two instants start as notYet and inputAudioSeconds as
    // 0.001, whatever the values.
    [[nodiscard]] static TranscriptionTimings make(const TranscriptionTimingsValues& values);

    // Plain divisions: a zero divisor gives an infinity or not-a-number.
    [[nodiscard]] double tokensPerSecond() const noexcept {
        return totalDecodingLoops / fullPipeline;
    }
    [[nodiscard]] double realTimeFactor() const noexcept {
        return fullPipeline / inputAudioSeconds;
    }
    [[nodiscard]] double speedFactor() const noexcept {
        return inputAudioSeconds / fullPipeline;
    }

    bool operator==(const TranscriptionTimings&) const = default;

    // All fields by name (timingFields). Throws platform::system::JsonEncodingError for a non-finite value
    // when written; decoding requires every key (JsonDecodingError).
    [[nodiscard]] nlohmann::json toJson() const;
    [[nodiscard]] static TranscriptionTimings fromJson(const nlohmann::json& value,
                                                       const platform::system::JsonPath& path = {});
};

// Every field of the record in declaration order: its JSON key, its member, how merging combines it.
struct TimingField {
    std::string_view key;
    double TranscriptionTimings::*field;
    TimingMerge merge;
};
inline constexpr TimingField timingFields[] = {
    {"pipelineStart", &TranscriptionTimings::pipelineStart, TimingMerge::earliest},
    {"firstTokenTime", &TranscriptionTimings::firstTokenTime, TimingMerge::earliest},
    {"inputAudioSeconds", &TranscriptionTimings::inputAudioSeconds, TimingMerge::summed},
#define VELONSKRIT_TIMING_ENTRY(field, value, merge)                                                         \
    {#field, &TranscriptionTimings::field, TimingMerge::merge},
    VELONSKRIT_TIMING_FIELDS(VELONSKRIT_TIMING_ENTRY)
#undef VELONSKRIT_TIMING_ENTRY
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
