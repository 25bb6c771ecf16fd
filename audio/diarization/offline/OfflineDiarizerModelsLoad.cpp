// Loading of OfflineDiarizerModels through the package's model loader.

#include "audio/diarization/offline/OfflineDiarizerModels.hpp"

#include "audio/diarization/offline/OfflineDiarizerConfig.hpp"
#include "audio/foundation/common/AppLogger.hpp"
#include "audio/foundation/common/SystemInfo.hpp"
#include "audio/foundation/hub/DownloadUtils.hpp"
#include "audio/foundation/hub/ModelNames.hpp"
#include "platform/system/NumberText.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace corvandeli {

namespace {

// Built on first use, which C++ makes thread-safe and independent of the initialisation order of
// other files.
const AppLogger& logger() {
    static const AppLogger instance("OfflineDiarizerModels");
    return instance;
}

// Treats a null entry like an absent one, so the returned pointer is never null. The file name is
// the lookup key, while the error carries the short model name.
std::shared_ptr<const platform::ml::MLModel> take(const DownloadUtils::LoadedModels& loaded,
                                                  std::string_view file, std::string_view name) {
    const auto found = loaded.find(file);
    if (found == loaded.end() || !found->second)
        throw OfflineDiarizationError(OfflineDiarizationError::Kind::modelNotLoaded, std::string(name));
    return found->second;
}

} // namespace

OfflineDiarizerModels OfflineDiarizerModels::load(const std::optional<std::filesystem::path>& directory,
                                                  const DownloadUtils::ProgressHandler& progressHandler,
                                                  std::stop_token stop) {
    // Both loads and the PLDA lookup use this one folder, so they can't end up reading different
    // copies.
    const std::filesystem::path base = directory ? *directory : defaultModelsDirectory();
    logger().info("Loading offline diarization models from " + base.string());
    // A steady clock, so that a change of the system time can't distort the duration.
    const auto started = std::chrono::steady_clock::now();
    // One attempt each: the caller decides whether a failure is worth a fresh download.
    SystemInfo::logOnce(logger());
    namespace Names = ModelNames::OfflineDiarizer;
    // Compute units are chosen per call, so the filter bank, which runs on the CPU only, needs a
    // call of its own below.
    const auto main = DownloadUtils::loadModelsOnce(
        Repo::diarizer,
        {std::string(Names::segmentationFile), std::string(Names::embeddingFile),
         std::string(Names::pldaRhoFile)},
        base, platform::ml::MLComputeUnits::all, "offline", progressHandler, stop);
    OfflineDiarizerModels models;
    // A model missing from this group throws here, before the filter bank is requested.
    models.segmentationModel = take(main, Names::segmentationFile, Names::segmentation);
    models.embeddingModel = take(main, Names::embeddingFile, Names::embedding);
    models.pldaRhoModel = take(main, Names::pldaRhoFile, Names::pldaRho);
    SystemInfo::logOnce(logger());
    const auto fbank = DownloadUtils::loadModelsOnce(Repo::diarizer, {std::string(Names::fbankFile)}, base,
                                                     platform::ml::MLComputeUnits::cpuOnly, "offline",
                                                     progressHandler, stop);
    models.fbankModel = take(fbank, Names::fbankFile, Names::fbank);
    // Has to follow the loads: with an empty cache the parameters file arrives only with the
    // repository download.
    models.pldaPsi = loadPldaPsi(base);
    // Spans everything since the start, downloads and PLDA parsing included, although the log line
    // calls it compile time.
    models.compilationDuration =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    logger().info("Offline diarization models ready (compile: " +
                  platform::system::fixed(models.compilationDuration, 3) +
                  "s, computeUnits: segmentation/embedding/plda=.all, fbank=.cpuOnly)");
    return models;
}

} // namespace corvandeli
