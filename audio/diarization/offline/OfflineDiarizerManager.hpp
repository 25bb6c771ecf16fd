#pragma once

// The entry point of offline diarization: prepares the models once and diarizes whole
// recordings, segmentation and embedding extraction running concurrently, then clustering,
// reconstruction of the speaker segments and an optional embeddings export.
//
//   OfflineDiarizerManager manager{OfflineDiarizerConfig{}};
//   manager.prepareModels();
//   const auto result = manager.processFile("system.m4a");   // segments "S1", "S2", ...
//
// Operations block their thread; run them off the main thread. Calls on one manager may come
// from several threads: the models are guarded, and preparation runs one at a time. A processing
// call given a stop token ends with platform::system::CancellationError once the stop is
// requested: at its next checkpoint (a segmentation batch, an embedding window or batch, the
// steps of clustering), both concurrent jobs ending before it returns.

#include "audio/diarization/common/DiarizationTypes.hpp"
#include "audio/diarization/offline/OfflineDiarizerConfig.hpp"
#include "audio/diarization/offline/OfflineDiarizerModels.hpp"
#include "audio/foundation/audio/AudioSampleSource.hpp"
#include "audio/foundation/common/AppLogger.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace corvandeli {

class OfflineDiarizerManager {
public:
    // The configuration is checked at the start of every processing call, not here.
    explicit OfflineDiarizerManager(OfflineDiarizerConfig config = {});

    [[nodiscard]] const OfflineDiarizerConfig& config() const noexcept { return config_; }
    [[nodiscard]] std::optional<OfflineDiarizerModels> models() const;

    // Loads the models from `directory` (the models root when absent), unless they are loaded and
    // no reload is forced; a forced reload deletes the repository folder first. A first load that
    // fails for missing or damaged files is retried once after deleting the repository folder.
    // Warms the models up after every load. Throws the load's error.
    void prepareModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                       bool forceRedownload = false, std::stop_token stop = {});
    // Installs models loaded elsewhere (no warm-up).
    void initializeModels(OfflineDiarizerModels models);

    // Mono samples at the configured sample rate (nothing is resampled); audio loading time 0.
    [[nodiscard]] DiarizationResult processSamples(std::vector<float> samples, std::stop_token stop = {});
    // The pipeline over any sample source. Throws OfflineDiarizationError (invalidConfiguration,
    // invalidBatchSize, modelNotLoaded, noSpeechDetected, processingFailed), the preparation's,
    // models', source's and export's errors, and platform::system::CancellationError.
    [[nodiscard]] DiarizationResult processSource(const AudioSampleSource& source, double audioLoadingSeconds,
                                                  std::stop_token stop = {});
    // Converts the file to a temporary mono float file at the configured sample rate, diarizes it
    // and deletes the temporary file on every path. Throws the converter's error as well.
    [[nodiscard]] DiarizationResult processFile(const std::filesystem::path& file, std::stop_token stop = {});

private:
    struct Clustered {
        std::vector<std::vector<double>> centroids;
        std::vector<int64_t> assignments;
        std::vector<std::vector<int64_t>> chunkAssignments;
        double seconds = 0.0;
    };
    [[nodiscard]] OfflineDiarizerModels ensureModels(const std::stop_token& stop);
    [[nodiscard]] Clustered clusterEmbeddings(const OfflineDiarizerModels& models,
                                              const struct SegmentationOutput& segmentation,
                                              const std::vector<struct TimedEmbedding>& embeddings,
                                              const std::stop_token& stop) const;
    void prewarmModels(const OfflineDiarizerModels& models) const;
    void store(OfflineDiarizerModels models);

    AppLogger logger_;
    const OfflineDiarizerConfig config_;
    std::mutex preparationMutex_;    // one preparation at a time
    mutable std::mutex modelsMutex_; // guards models_
    std::optional<OfflineDiarizerModels> models_;
};

} // namespace corvandeli
