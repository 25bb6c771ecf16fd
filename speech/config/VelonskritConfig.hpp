#pragma once

// The settings a caller fills in before creating the pipeline object: which model and where it
// comes from, compute units, audio input, replacement stages, logging, and what construction does
// (download, load, prewarm). The pipeline reads it once while it is built and keeps no reference,
// so later changes do not reach an existing pipeline.
//
//   const VelonskritConfig config{.model = "openai_whisper-small", .verbose = false, .prewarm = false};
//
// The stage interfaces and AudioInputConfig belong to the stage and pipeline folders; they are
// only named here. A replacement stage is used itself, neither copied nor wrapped.

#include "speech/config/ModelVariant.hpp"
#include "speech/core/Logging.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velonskrit {

struct AudioInputConfig;
class AudioProcessing;
class FeatureExtracting;
class AudioEncoding;
class TextDecoding;
class LogitsFiltering;
class SegmentSeeking;
class VoiceActivityDetector;

struct VelonskritConfig {
    // The model folder in the repository. Absent: the device's recommended model.
    std::optional<std::string> model{};
    // Root of the hub client's local copies. Absent: the client's own default.
    std::optional<std::filesystem::path> downloadBase{};
    // Absent: "virureruz/velonskrit-coreml".
    std::optional<std::string> modelRepo{};
    std::optional<std::string> modelToken{};
    // Absent: the model hub's public base address.
    std::optional<std::string> modelEndpoint{};
    // A folder that already holds the compiled models: nothing is downloaded.
    std::optional<std::string> modelFolder{};
    // Absent: downloadBase.
    std::optional<std::filesystem::path> tokenizerFolder{};
    // Absent: ModelComputeOptions{}.
    std::optional<ModelComputeOptions> computeOptions{};
    // Null: the default AudioInputConfig (channels summed).
    std::shared_ptr<const AudioInputConfig> audioInputConfig{};
    // Null: the pipeline makes its own stage.
    std::shared_ptr<AudioProcessing> audioProcessor{};
    std::shared_ptr<FeatureExtracting> featureExtractor{};
    std::shared_ptr<AudioEncoding> audioEncoder{};
    std::shared_ptr<TextDecoding> textDecoder{};
    // Present: replaces the text decoder's own filter list.
    std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> logitsFilters{};
    std::shared_ptr<SegmentSeeking> segmentSeeker{};
    // Null: chunked transcription makes its own energy detector.
    std::shared_ptr<VoiceActivityDetector> voiceActivityDetector{};
    // False: the package logs nothing, whatever logLevel says.
    bool verbose = true;
    quorincore::Logging::LogLevel logLevel = quorincore::Logging::LogLevel::info;
    // True: models are prewarmed during construction.
    std::optional<bool> prewarm{};
    // Absent: models and tokenizer load during construction exactly when modelFolder is present.
    std::optional<bool> load{};
    // True: without modelFolder, the model folder is found and downloaded during construction.
    bool download = true;
    bool useBackgroundDownloadSession = false;
};

} // namespace velonskrit
