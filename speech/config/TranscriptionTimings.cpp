/*
 * Builds, serialises and prints the timing record of a transcription. Construction expands the
 * field list macro, and both JSON directions walk the timingFields table, so a field added to that
 * list reaches them without a change here. The report is written out by hand instead and needs its
 * own line for a new field. Stage lines show milliseconds, runs and a share of a common total,
 * while the summary below them prints seconds and ratios.
 */
#include "speech/config/TranscriptionTimings.hpp"

#include "platform/system/NumberText.hpp"
#include "speech/core/Logging.hpp"

#include <algorithm>

namespace velonskrit {

namespace {

using platform::system::decodeKey;
using platform::system::JsonPath;

// Non-finite values print as printf prints them ("inf", "nan" or "-nan").
std::string fixedText(const char* format, double value) {
    // The format must hold exactly one conversion for a double, as "%.2f" and "%.3f" do.
    return platform::system::formatString(format, value);
}

} // namespace

TranscriptionTimings TranscriptionTimings::make(const TranscriptionTimingsValues& values) {
    TranscriptionTimings timings;
// Source and target names can differ: values.decodingTimestampAlignment lands in
// timings.decodingWordTimestamps.
#define VELONSKRIT_TIMING_COPY(field, value, merge) timings.field = values.value;
    VELONSKRIT_TIMING_FIELDS(VELONSKRIT_TIMING_COPY)
#undef VELONSKRIT_TIMING_COPY
    return timings;
}

nlohmann::json TranscriptionTimings::toJson() const {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, field, merge] : timingFields) out[std::string(key)] = this->*field;
    return out;
}

TranscriptionTimings TranscriptionTimings::fromJson(const nlohmann::json& value, const JsonPath& path) {
    TranscriptionTimings timings;
    // A missing key throws out of decodeKey, so no partly filled record is returned. The path lets
    // an error say where in an enclosing document the record stood.
    for (const auto& [key, field, merge] : timingFields) timings.*field = decodeKey<double>(value, key, path);
    return timings;
}

std::string timingsReport(const TranscriptionTimings& t, int64_t totalTokens) {
    // The total is in milliseconds, although the stage times handed to formatTimingLine are in
    // seconds. With a loop of 1.6 s and a pipeline of 2 s it is 2000, so 0.5 s of audio loading
    // shows as 25%. When both are zero the shares become not-a-number.
    const double total = std::max(t.decodingLoop, t.fullPipeline) * 1000.0;
    const auto line = [&](double seconds, double runs) {
        return quorincore::Logging::formatTimingLine(seconds, runs, total);
    };

    std::string report = "---- Transcription Timings ----";
    report += "\nAudio Load:          " + line(t.audioLoading, 1);
    report += "\nAudio Processing:    " + line(t.audioProcessing, t.totalAudioProcessingRuns);
    report += "\nMels:                " + line(t.logmels, t.totalLogmelRuns);
    report += "\nEncoding:            " + line(t.encoding, t.totalEncodingRuns);
    report += "\nMatrices Init:       " + line(t.decodingInit, 1);
    report += "\nPrefill:             " + line(t.prefill, 1);
    report += "\nDecoding:            " + line(t.decodingPredictions, t.totalDecodingLoops);
    report += "\nNon-inference:       " + line(t.decodingNonPrediction, t.totalDecodingLoops);
    report += "\n- Logit Filtering:   " + line(t.decodingFiltering, t.totalDecodingLoops);
    report += "\n- Sampling:          " + line(t.decodingSampling, t.totalDecodingLoops);
    report += "\n- Kv Caching:        " + line(t.decodingKvCaching, t.totalKVUpdateRuns);
    report += "\n- Word Timestamps:   " + line(t.decodingWordTimestamps, t.totalTimestampAlignmentRuns);
    // Windowing time includes the word-timestamp time, which already has its own line, so it is
    // subtracted here. The difference can be negative: 0.1 s - 0.3 s prints as -200 ms.
    report += "\n- Windowing:         " +
              line(t.decodingWindowing - t.decodingWordTimestamps, t.totalDecodingWindows);
    report += "\nFallbacks:           " + line(t.decodingFallback, t.totalDecodingFallbacks);
    report += "\nDecoding Full Loop:  " + line(t.decodingLoop, t.totalDecodingLoops);
    report += "\n-------------------------------";
    report += "\nModel Load Time:               " + fixedText("%.2f", t.modelLoading);
    // The unit of a value is added at the start of the next statement, so moving or removing a
    // line must take the leading " seconds" into account.
    report += " seconds\n- Prewarm:                     " + fixedText("%.2f", t.prewarmLoadTime);
    report += " seconds\n- Encoder:                     " + fixedText("%.2f", t.encoderLoadTime);
    report += " seconds\n- Decoder:                     " + fixedText("%.2f", t.decoderLoadTime);
    report += " seconds\n- Tokenizer:                   " + fixedText("%.2f", t.tokenizerLoadTime);
    report += " seconds\nInference Duration (Global):   " + fixedText("%.2f", t.fullPipeline);
    // The average divides by audio processing runs, not by totalDecodingWindows: 1.6 s over 2 runs
    // gives 0.80.
    report += " seconds\n- Decoding Loop (Avg/window):  " +
              fixedText("%.2f", t.decodingLoop / t.totalAudioProcessingRuns);
    report += " seconds\n- Audio Windows:               " + fixedText("%.2f", t.totalAudioProcessingRuns);
    report += "\nTime to first token:           " + fixedText("%.2f", t.firstTokenTime - t.pipelineStart);
    report += " seconds\nTotal Tokens:                  " + std::to_string(totalTokens);
    // The rate counts decoding loops, not totalTokens: 100 loops in 2 s give 50.00 even when the
    // segments hold 8 tokens.
    report += "\nTokens per Second:             " + fixedText("%.2f", t.totalDecodingLoops / t.fullPipeline);
    report +=
        " tok/s\nReal Time Factor:              " + fixedText("%.3f", t.fullPipeline / t.inputAudioSeconds);
    report +=
        "\nSpeed Factor:                  " + fixedText("%.3f", 1.0 / (t.fullPipeline / t.inputAudioSeconds));
    report +=
        "\nFallbacks:                     " + platform::system::swiftDescription(t.totalDecodingFallbacks);
    return report;
}

std::string_view description(TranscriptionState state) noexcept {
    switch (state) {
    case TranscriptionState::convertingAudio:
        return "Converting Audio";
    case TranscriptionState::transcribing:
        return "Transcribing";
    case TranscriptionState::finished:
        return "Finished";
    }
    // Reached just for a value outside the enumerators. Leaving out a default label lets compilers
    // warn when a new state has no case.
    return "Finished";
}

} // namespace velonskrit
