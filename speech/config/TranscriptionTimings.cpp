#include "speech/config/TranscriptionTimings.hpp"

#include "platform/system/NumberText.hpp"
#include "speech/core/Logging.hpp"

#include <algorithm>

namespace velonskrit {

namespace {

using platform::system::decodeKey;
using platform::system::JsonPath;

// Every field with its key, in declaration order, so that writing and reading cannot disagree.
struct TimingField {
    const char* key;
    double TranscriptionTimings::*field;
};

constexpr TimingField kTimingFields[] = {
    {"pipelineStart", &TranscriptionTimings::pipelineStart},
    {"firstTokenTime", &TranscriptionTimings::firstTokenTime},
    {"inputAudioSeconds", &TranscriptionTimings::inputAudioSeconds},
    {"modelLoading", &TranscriptionTimings::modelLoading},
    {"prewarmLoadTime", &TranscriptionTimings::prewarmLoadTime},
    {"encoderLoadTime", &TranscriptionTimings::encoderLoadTime},
    {"decoderLoadTime", &TranscriptionTimings::decoderLoadTime},
    {"encoderSpecializationTime", &TranscriptionTimings::encoderSpecializationTime},
    {"decoderSpecializationTime", &TranscriptionTimings::decoderSpecializationTime},
    {"tokenizerLoadTime", &TranscriptionTimings::tokenizerLoadTime},
    {"audioLoading", &TranscriptionTimings::audioLoading},
    {"audioProcessing", &TranscriptionTimings::audioProcessing},
    {"logmels", &TranscriptionTimings::logmels},
    {"encoding", &TranscriptionTimings::encoding},
    {"prefill", &TranscriptionTimings::prefill},
    {"decodingInit", &TranscriptionTimings::decodingInit},
    {"decodingLoop", &TranscriptionTimings::decodingLoop},
    {"decodingPredictions", &TranscriptionTimings::decodingPredictions},
    {"decodingFiltering", &TranscriptionTimings::decodingFiltering},
    {"decodingSampling", &TranscriptionTimings::decodingSampling},
    {"decodingFallback", &TranscriptionTimings::decodingFallback},
    {"decodingWindowing", &TranscriptionTimings::decodingWindowing},
    {"decodingKvCaching", &TranscriptionTimings::decodingKvCaching},
    {"decodingWordTimestamps", &TranscriptionTimings::decodingWordTimestamps},
    {"decodingNonPrediction", &TranscriptionTimings::decodingNonPrediction},
    {"totalAudioProcessingRuns", &TranscriptionTimings::totalAudioProcessingRuns},
    {"totalLogmelRuns", &TranscriptionTimings::totalLogmelRuns},
    {"totalEncodingRuns", &TranscriptionTimings::totalEncodingRuns},
    {"totalDecodingLoops", &TranscriptionTimings::totalDecodingLoops},
    {"totalKVUpdateRuns", &TranscriptionTimings::totalKVUpdateRuns},
    {"totalTimestampAlignmentRuns", &TranscriptionTimings::totalTimestampAlignmentRuns},
    {"totalDecodingFallbacks", &TranscriptionTimings::totalDecodingFallbacks},
    {"totalDecodingWindows", &TranscriptionTimings::totalDecodingWindows},
    {"fullPipeline", &TranscriptionTimings::fullPipeline},
};

// Non-finite values print as printf prints them ("inf", "nan" or "-nan").
std::string fixedText(const char* format, double value) {
    return platform::system::formatString(format, value);
}

} // namespace

TranscriptionTimings TranscriptionTimings::make(const TranscriptionTimingsValues& values) {
    TranscriptionTimings timings;
    timings.modelLoading = values.modelLoading;
    timings.prewarmLoadTime = values.prewarmLoadTime;
    timings.encoderLoadTime = values.encoderLoadTime;
    timings.decoderLoadTime = values.decoderLoadTime;
    timings.encoderSpecializationTime = values.encoderSpecializationTime;
    timings.decoderSpecializationTime = values.decoderSpecializationTime;
    timings.tokenizerLoadTime = values.tokenizerLoadTime;
    timings.audioLoading = values.audioLoading;
    timings.audioProcessing = values.audioProcessing;
    timings.logmels = values.logmels;
    timings.encoding = values.encoding;
    timings.prefill = values.prefill;
    timings.decodingInit = values.decodingInit;
    timings.decodingLoop = values.decodingLoop;
    timings.decodingPredictions = values.decodingPredictions;
    timings.decodingFiltering = values.decodingFiltering;
    timings.decodingSampling = values.decodingSampling;
    timings.decodingFallback = values.decodingFallback;
    timings.decodingWindowing = values.decodingWindowing;
    timings.decodingKvCaching = values.decodingKvCaching;
    timings.decodingWordTimestamps = values.decodingTimestampAlignment;
    timings.decodingNonPrediction = values.decodingNonPrediction;
    timings.totalAudioProcessingRuns = values.totalAudioProcessingRuns;
    timings.totalLogmelRuns = values.totalLogmelRuns;
    timings.totalEncodingRuns = values.totalEncodingRuns;
    timings.totalDecodingLoops = values.totalDecodingLoops;
    timings.totalKVUpdateRuns = values.totalKVUpdateRuns;
    timings.totalTimestampAlignmentRuns = values.totalTimestampAlignmentRuns;
    timings.totalDecodingFallbacks = values.totalDecodingFallbacks;
    timings.totalDecodingWindows = values.totalDecodingWindows;
    timings.fullPipeline = values.fullPipeline;
    return timings;
}

nlohmann::json TranscriptionTimings::toJson() const {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, field] : kTimingFields) out[key] = this->*field;
    return out;
}

TranscriptionTimings TranscriptionTimings::fromJson(const nlohmann::json& value, const JsonPath& path) {
    TranscriptionTimings timings;
    for (const auto& [key, field] : kTimingFields) timings.*field = decodeKey<double>(value, key, path);
    return timings;
}

std::string timingsReport(const TranscriptionTimings& t, int64_t totalTokens) {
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
    report += "\n- Windowing:         " +
              line(t.decodingWindowing - t.decodingWordTimestamps, t.totalDecodingWindows);
    report += "\nFallbacks:           " + line(t.decodingFallback, t.totalDecodingFallbacks);
    report += "\nDecoding Full Loop:  " + line(t.decodingLoop, t.totalDecodingLoops);
    report += "\n-------------------------------";
    report += "\nModel Load Time:               " + fixedText("%.2f", t.modelLoading);
    report += " seconds\n- Prewarm:                     " + fixedText("%.2f", t.prewarmLoadTime);
    report += " seconds\n- Encoder:                     " + fixedText("%.2f", t.encoderLoadTime);
    report += " seconds\n- Decoder:                     " + fixedText("%.2f", t.decoderLoadTime);
    report += " seconds\n- Tokenizer:                   " + fixedText("%.2f", t.tokenizerLoadTime);
    report += " seconds\nInference Duration (Global):   " + fixedText("%.2f", t.fullPipeline);
    report += " seconds\n- Decoding Loop (Avg/window):  " +
              fixedText("%.2f", t.decodingLoop / t.totalAudioProcessingRuns);
    report += " seconds\n- Audio Windows:               " + fixedText("%.2f", t.totalAudioProcessingRuns);
    report += "\nTime to first token:           " + fixedText("%.2f", t.firstTokenTime - t.pipelineStart);
    report += " seconds\nTotal Tokens:                  " + std::to_string(totalTokens);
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
    return "Finished";
}

} // namespace velonskrit
