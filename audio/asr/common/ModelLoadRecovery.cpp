/*
 * Loads a model set and, if the cache proves damaged, deletes its folder and loads once more. The
 * first failure decides the path: it is either rethrown unchanged or logged and followed by the
 * purge.
 */
#include "audio/asr/common/ModelLoadRecovery.hpp"

#include <exception>

#include "platform/system/Files.hpp"

namespace corvandeli {

namespace fs = std::filesystem;

namespace {

// Deletes the repository folder after a failed first attempt; never throws.
void purge(const AppLogger& logger, const fs::path& repositoryFolder, const std::exception& failure) {
    logger.warning(std::string("First load failed: ") + failure.what());
    logger.info("Deleting cache and re-downloading…");
    try {
        // Success is logged only if something was actually removed.
        if (platform::system::removeItem(repositoryFolder) == platform::system::RemoveResult::removed)
            logger.info("Successfully deleted corrupted cache at " + repositoryFolder.string());
    } catch (const std::exception& error) {
        // A failed deletion is swallowed, so the second attempt still runs and the caller does not
        // get the deletion's error instead of the load's.
        logger.warning(std::string("Failed to delete cache: ") + error.what());
        logger.info("Will attempt to overwrite during re-download");
    }
}

} // namespace

DownloadUtils::LoadedModels
loadModelsWithOnePurge(const AppLogger& logger, Repo repo, const std::vector<std::string>& modelNames,
                       const fs::path& directory, platform::ml::MLComputeUnits computeUnits,
                       const DownloadUtils::ProgressHandler& progressHandler, std::stop_token stop) {
    try {
        return DownloadUtils::loadModelsOnce(repo, modelNames, directory, computeUnits, std::nullopt,
                                             progressHandler, stop);
    } catch (const std::exception& failure) {
        // A fresh copy cannot mend an unsupported model or a failed connection; the cache stays.
        if (!DownloadUtils::isDamagedCacheError(failure)) throw;
        purge(logger, directory / folderName(repo), failure);
    }
    // Outside the try block, so a second failure goes straight to the caller and cannot start
    // another purge.
    return DownloadUtils::loadModelsOnce(repo, modelNames, directory, computeUnits, std::nullopt,
                                         progressHandler, std::move(stop));
}

} // namespace corvandeli
