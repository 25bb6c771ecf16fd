#pragma once

// The recognition vocabulary every speech recognizer of the package shares: its error, its
// result with token timings, and the performance record a result may carry.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvandeli {

class ASRError : public std::runtime_error {
public:
    // Declaration order is the order of the cases.
    enum class Kind {
        processingFailed,          // message
        unsupportedPlatform,       // message
        streamingConversionFailed, // the underlying error's description
        fileAccessFailed,          // path and the underlying error's description
        notInitialized,
        invalidAudioData,
        modelLoadFailed,
        modelCompilationFailed,
    };

    // processingFailed and unsupportedPlatform take the message; streamingConversionFailed the
    // underlying error's description; invalidAudioData names what is wrong when given ("Invalid
    // audio data provided: sample 3 of 16000 is NaN") and otherwise reads as audio too short; the
    // others ignore `detail`.
    explicit ASRError(Kind kind, std::string detail = {});
    // fileAccessFailed.
    ASRError(std::filesystem::path path, std::string underlyingDescription);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    Kind kind_;
    std::string detail_;
    std::filesystem::path path_;
};

struct TokenTiming {
    std::string token; // the vocabulary piece, its word-start mark replaced by a space
    int64_t tokenId = 0;
    double startTime = 0.0; // seconds from the start of the transcribed audio
    double endTime = 0.0;
    float confidence = 0.0F;
    bool operator==(const TokenTiming&) const = default;
};

// Where a recognition spent its time.
struct ASRPerformanceMetrics {
    double preprocessorTime = 0.0; // seconds
    double encoderTime = 0.0;
    double decoderTime = 0.0;
    double totalProcessingTime = 0.0;
    float rtfx = 0.0F;                     // seconds of audio per second of processing
    float peakMemoryMB = 0.0F;             // megabytes
    std::optional<float> gpuUtilization{}; // percent
    bool operator==(const ASRPerformanceMetrics&) const = default;

    // Eight lines joined by line feeds, no trailing one: "Performance Metrics:",
    // "- Preprocessor: 0.123s" ... "- GPU Utilization: 37.5%" (or "N/A").
    [[nodiscard]] std::string summary() const;
};

struct ASRResult {
    std::string text;
    float confidence = 0.0F;
    double duration = 0.0;       // seconds of input audio
    double processingTime = 0.0; // seconds
    std::optional<std::vector<TokenTiming>> tokenTimings{};
    std::optional<ASRPerformanceMetrics> performanceMetrics{};
    std::optional<std::vector<std::string>> ctcDetectedTerms{};
    std::optional<std::vector<std::string>> ctcAppliedTerms{};
    bool operator==(const ASRResult&) const = default;

    // duration / processingTime, each as a 32-bit float.
    [[nodiscard]] float rtfx() const noexcept;
    // A copy with text and the two term lists replaced.
    [[nodiscard]] ASRResult replacingText(std::string newText,
                                          std::optional<std::vector<std::string>> detected,
                                          std::optional<std::vector<std::string>> applied) const;
};

// JSON with the field names as keys; absent optionals are not written, missing ones read as
// absent. A missing or mistyped required key throws nlohmann::json's error.
void to_json(nlohmann::json& json, const TokenTiming& value);
void from_json(const nlohmann::json& json, TokenTiming& value);
void to_json(nlohmann::json& json, const ASRPerformanceMetrics& value);
void from_json(const nlohmann::json& json, ASRPerformanceMetrics& value);
void to_json(nlohmann::json& json, const ASRResult& value);
void from_json(const nlohmann::json& json, ASRResult& value);

} // namespace corvandeli
