/*
 * Obtains the segmentation and embedding models, either through the download helper or from two
 * paths on disk, and returns them together with the seconds this took. Both ways fall back to the
 * same default configuration when the caller gives none. A failure for either model leaves as an
 * exception, so a caller does not receive a half-filled set.
 */
#include "audio/diarization/chunked/DiarizerModels.hpp"

#include "audio/foundation/arrays/MLArrayCache.hpp"
#include "audio/foundation/common/AppLogger.hpp"
#include "audio/foundation/common/DiarizerError.hpp"
#include "audio/foundation/common/SystemInfo.hpp"
#include "audio/foundation/hub/MLModelConfigurationUtils.hpp"
#include "audio/foundation/hub/ModelNames.hpp"
#include "audio/foundation/hub/Repo.hpp"

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace corvandeli {

namespace {

const AppLogger& logger() {
    // Built on first use, which makes it independent of the initialisation order of other globals;
    // the language makes this first use thread-safe.
    static const AppLogger instance("DiarizerModels");
    return instance;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    // The steady clock does not jump when the system time is changed, so the result cannot turn
    // negative.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

std::filesystem::path DiarizerModels::defaultModelsDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory(Repo::diarizer);
}

platform::ml::MLModelConfiguration DiarizerModels::defaultConfiguration() {
    // The variable's presence is what counts: CI set to "false" or to nothing also leaves the GPU
    // out.
    const bool onCi = std::getenv("CI") != nullptr;
    return MLModelConfigurationUtils::defaultConfiguration(
        onCi ? platform::ml::MLComputeUnits::cpuAndNeuralEngine : platform::ml::MLComputeUnits::all);
}

DiarizerModels
DiarizerModels::download(const std::optional<std::filesystem::path>& directory,
                         const std::optional<platform::ml::MLModelConfiguration>& configuration,
                         const DownloadUtils::ProgressHandler& progressHandler, std::stop_token stop) {
    logger().info("Checking for diarizer models...");
    const auto start = std::chrono::steady_clock::now();
    const std::filesystem::path folder = directory ? *directory : defaultModelsDirectory();
    // Of a given configuration, the compute units alone are passed to the loader.
    const auto units = (configuration ? *configuration : defaultConfiguration()).computeUnits;
    const auto& required = ModelNames::Diarizer::requiredModels();
    const std::vector<std::string> names(required.begin(), required.end());
    // The loader works in the folder above the repository's own.
    std::filesystem::path repositoryFolder = folder.lexically_normal();
    // A trailing slash leaves an empty last component. For "/m/name/" this step gives "/m/name"
    // and the base becomes "/m"; without it the base would be "/m/name", one level too deep.
    if (!repositoryFolder.has_filename()) repositoryFolder = repositoryFolder.parent_path(); // "…/name/"
    const std::filesystem::path base = repositoryFolder.parent_path();
    SystemInfo::logOnce(logger());
    const auto loaded = DownloadUtils::loadModels(Repo::diarizer, names, base, units, std::nullopt,
                                                  progressHandler, std::move(stop));
    const auto take = [&](std::string_view name) -> std::shared_ptr<const platform::ml::MLModel> {
        const auto found = loaded.find(name);
        // A missing entry and an empty pointer are treated alike, so the models returned below are
        // not null.
        if (found == loaded.end() || !found->second)
            throw DiarizerError(DiarizerError::Kind::modelDownloadFailed);
        return found->second;
    };
    DiarizerModels models;
    models.segmentationModel = take(ModelNames::Diarizer::segmentationFile);
    models.embeddingModel = take(ModelNames::Diarizer::embeddingFile);
    // Timed from before loadModels, so the value includes everything that call does, fetching
    // files among it.
    models.compilationDuration = secondsSince(start);
    return models;
}

DiarizerModels DiarizerModels::load(const std::filesystem::path& segmentationPath,
                                    const std::filesystem::path& embeddingPath,
                                    const std::optional<platform::ml::MLModelConfiguration>& configuration) {
    logger().info("Loading predownloaded models");
    const auto chosen = configuration ? *configuration : defaultConfiguration();
    const auto start = std::chrono::steady_clock::now();
    DiarizerModels models;
    // The whole configuration is used here, and errors from loading reach the caller unchanged.
    models.segmentationModel = platform::ml::MLModel::load(segmentationPath, chosen);
    models.embeddingModel = platform::ml::MLModel::load(embeddingPath, chosen);
    models.compilationDuration = secondsSince(start);
    return models;
}

} // namespace corvandeli
