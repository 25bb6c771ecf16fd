/*
 * Resolves the bundle folder below a cache root and downloads the repository when a required path
 * is missing there. The same check runs before and after the transfer, so a returned folder has
 * passed it either way. Progress and the stop request concern the download alone.
 */
#include "audio/tts/styletts2/StyleTTS2ResourceDownloader.hpp"

#include "audio/foundation/common/AppLogger.hpp"
#include "audio/foundation/hub/ModelNames.hpp"
#include "audio/tts/common/CacheRootDirectory.hpp"
#include "audio/tts/common/ResourceFolders.hpp"
#include "audio/tts/styletts2/StyleTTS2Constants.hpp"
#include "audio/tts/styletts2/StyleTTS2Error.hpp"

namespace corvandeli::StyleTTS2ResourceDownloader {

namespace fs = std::filesystem;
using ResourceFolders::createFolder;
using ResourceFolders::present;

namespace {

const AppLogger& logger() {
    static const AppLogger instance("StyleTTS2ResourceDownloader");
    return instance;
}

// The first required path missing from `bundle`, or nothing.
std::optional<std::string> firstMissing(const fs::path& bundle) {
    return ResourceFolders::firstMissing(bundle, ModelNames::StyleTTS2::requiredModels());
}

} // namespace

fs::path ensureModels(const std::optional<fs::path>& cacheRoot,
                      const DownloadUtils::ProgressHandler& progressHandler, std::stop_token stop) {
    const fs::path root = cacheRoot ? *cacheRoot : ensureCacheRootDirectory();
    const fs::path models = root / StyleTTS2Constants::modelsDirectoryName;
    const fs::path bundle = models / folderName(Repo::styleTts2);
    if (!firstMissing(bundle)) {
        logger().info("StyleTTS2 models found in cache");
        return bundle;
    }
    // Reached only when something is missing. The download is given the parent folder, and the
    // bundle is then looked for in the subfolder that `folderName` gives, so the two have to agree
    // on that name.
    createFolder(models);
    logger().info("Downloading StyleTTS2 bundle from HuggingFace...");
    DownloadUtils::downloadRepo(Repo::styleTts2, models, std::nullopt, progressHandler, std::move(stop));
    if (const auto missing = firstMissing(bundle))
        throw StyleTTS2Error::downloadFailed("Missing required asset after download: " + *missing);
    return bundle;
}

} // namespace corvandeli::StyleTTS2ResourceDownloader
