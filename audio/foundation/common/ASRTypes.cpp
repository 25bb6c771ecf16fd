/*
 * Turns a recognition failure kind into the text its exception carries, and moves recognition
 * results to and from JSON. Both error constructors finish their message before handing their
 * strings to the members. The JSON conversions are free functions beside their types, so
 * nlohmann::json finds them by argument lookup, also for the timings and metrics nested in a
 * result. Writing leaves out unset optionals, and reading takes a missing key or a null as unset,
 * so the two directions agree.
 */
#include "audio/foundation/common/ASRTypes.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "platform/system/NumberText.hpp"

namespace corvandeli {

namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// kind added without a text. Kinds with a fixed sentence drop the detail from what(), but the
// error still keeps it in detail().
std::string describe(ASRError::Kind kind, const std::string& detail) {
    switch (kind) {
    case ASRError::Kind::processingFailed:
        return "ASR processing failed: " + detail;
    case ASRError::Kind::unsupportedPlatform:
        return detail;
    case ASRError::Kind::streamingConversionFailed:
        return "Streaming audio conversion failed: " + detail;
    case ASRError::Kind::fileAccessFailed:
        return "Failed to access audio file: " + detail;
    case ASRError::Kind::notInitialized:
        return "AsrManager not initialized. Call initialize() first.";
    case ASRError::Kind::invalidAudioData:
        if (!detail.empty()) return "Invalid audio data provided: " + detail;
        return "Invalid audio data provided. Must be at least 300ms of 16kHz audio.";
    case ASRError::Kind::modelLoadFailed:
        return "Failed to load Parakeet CoreML models.";
    case ASRError::Kind::modelCompilationFailed:
        return "CoreML model compilation failed after recovery attempts.";
    }
    return {};
}

// Resets the target when there is nothing to read, so that a value left from an earlier use of the
// same object does not survive. A present value of the wrong type still throws from get.
template <class T>
void readOptional(const nlohmann::json& json, const char* key, std::optional<T>& into) {
    if (const auto it = json.find(key); it != json.end() && !it->is_null())
        into = it->get<T>();
    else
        into.reset();
}

} // namespace

// The base class is initialised before the members, so describe() reads detail while it is still
// whole; the move into detail_ comes after.
ASRError::ASRError(Kind kind, std::string detail)
    : std::runtime_error(describe(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

ASRError::ASRError(std::filesystem::path path, std::string underlyingDescription)
    : std::runtime_error("Failed to access audio file at " + path.string() + ": " + underlyingDescription),
      kind_(Kind::fileAccessFailed), detail_(std::move(underlyingDescription)), path_(std::move(path)) {}

std::string ASRPerformanceMetrics::summary() const {
    std::string text = "Performance Metrics:\n";
    text += "- Preprocessor: " + platform::system::fixed(preprocessorTime, 3) + "s\n";
    text += "- Encoder: " + platform::system::fixed(encoderTime, 3) + "s\n";
    text += "- Decoder: " + platform::system::fixed(decoderTime, 3) + "s\n";
    text += "- Total: " + platform::system::fixed(totalProcessingTime, 3) + "s\n";
    text += "- RTFx: " + platform::system::fixed(rtfx, 1) + "x real-time\n";
    text += "- Peak Memory: " + platform::system::fixed(peakMemoryMB, 1) + " MB\n";
    // The parentheses are needed because + binds tighter than ?:. No line feed follows, as this is
    // the last line.
    text += "- GPU Utilization: " +
            (gpuUtilization ? platform::system::fixed(*gpuUtilization, 1) + "%" : std::string("N/A"));
    return text;
}

float ASRResult::rtfx() const noexcept {
    // For example, 30 s of audio processed in 1.5 s gives 20. Under IEEE arithmetic a
    // processingTime of 0 gives infinity, or NaN when duration is 0 too.
    return static_cast<float>(duration) / static_cast<float>(processingTime);
}

ASRResult ASRResult::replacingText(std::string newText, std::optional<std::vector<std::string>> detected,
                                   std::optional<std::vector<std::string>> applied) const {
    // Timings, confidence and metrics stay those of the original text. Passing an empty optional
    // clears that term list rather than keeping the old one.
    ASRResult copy = *this;
    copy.text = std::move(newText);
    copy.ctcDetectedTerms = std::move(detected);
    copy.ctcAppliedTerms = std::move(applied);
    return copy;
}

void to_json(nlohmann::json& json, const TokenTiming& value) {
    json = {{"token", value.token},
            {"tokenId", value.tokenId},
            {"startTime", value.startTime},
            {"endTime", value.endTime},
            {"confidence", value.confidence}};
}

void from_json(const nlohmann::json& json, TokenTiming& value) {
    // Fields are filled in turn, so when a key throws, the ones before it already hold the new
    // values.
    value.token = json.at("token").get<std::string>();
    value.tokenId = json.at("tokenId").get<int64_t>();
    value.startTime = json.at("startTime").get<double>();
    value.endTime = json.at("endTime").get<double>();
    value.confidence = json.at("confidence").get<float>();
}

void to_json(nlohmann::json& json, const ASRPerformanceMetrics& value) {
    json = {{"preprocessorTime", value.preprocessorTime},
            {"encoderTime", value.encoderTime},
            {"decoderTime", value.decoderTime},
            {"totalProcessingTime", value.totalProcessingTime},
            {"rtfx", value.rtfx},
            {"peakMemoryMB", value.peakMemoryMB}};
    // Added after the object is built, so that an unset value leaves no key instead of a null.
    if (value.gpuUtilization) json["gpuUtilization"] = *value.gpuUtilization;
}

void from_json(const nlohmann::json& json, ASRPerformanceMetrics& value) {
    value.preprocessorTime = json.at("preprocessorTime").get<double>();
    value.encoderTime = json.at("encoderTime").get<double>();
    value.decoderTime = json.at("decoderTime").get<double>();
    value.totalProcessingTime = json.at("totalProcessingTime").get<double>();
    value.rtfx = json.at("rtfx").get<float>();
    value.peakMemoryMB = json.at("peakMemoryMB").get<float>();
    readOptional(json, "gpuUtilization", value.gpuUtilization);
}

void to_json(nlohmann::json& json, const ASRResult& value) {
    json = {{"text", value.text},
            {"confidence", value.confidence},
            {"duration", value.duration},
            {"processingTime", value.processingTime}};
    // The vector and the nested record are converted through the to_json overloads above.
    if (value.tokenTimings) json["tokenTimings"] = *value.tokenTimings;
    if (value.performanceMetrics) json["performanceMetrics"] = *value.performanceMetrics;
    if (value.ctcDetectedTerms) json["ctcDetectedTerms"] = *value.ctcDetectedTerms;
    if (value.ctcAppliedTerms) json["ctcAppliedTerms"] = *value.ctcAppliedTerms;
}

void from_json(const nlohmann::json& json, ASRResult& value) {
    value.text = json.at("text").get<std::string>();
    value.confidence = json.at("confidence").get<float>();
    value.duration = json.at("duration").get<double>();
    value.processingTime = json.at("processingTime").get<double>();
    readOptional(json, "tokenTimings", value.tokenTimings);
    readOptional(json, "performanceMetrics", value.performanceMetrics);
    readOptional(json, "ctcDetectedTerms", value.ctcDetectedTerms);
    readOptional(json, "ctcAppliedTerms", value.ctcAppliedTerms);
}

} // namespace corvandeli
