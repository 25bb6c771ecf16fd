/*
 * Looks for each required G2P file under the Kokoro folder by existence alone, and starts one
 * download of the "g2p-only" variant as soon as a name is missing.
 */
#include "audio/tts/g2p/SharedG2PAssets.hpp"

#include <system_error>

#include "audio/foundation/common/AppLogger.hpp"
#include "audio/foundation/hub/ModelNames.hpp"
#include "audio/tts/common/CacheRootDirectory.hpp"

namespace corvandeli {

namespace fs = std::filesystem;

fs::path defaultSynthesisModelsDirectory() {
    return ensureCacheRootDirectory() / "Models";
}

void ensureSharedG2PAssets(const std::optional<fs::path>& directory,
                           const DownloadUtils::ProgressHandler& progressHandler, std::stop_token stop) {
    static const AppLogger logger("KokoroAneResourceDownloader");
    const fs::path base = directory ? *directory : defaultSynthesisModelsDirectory();
    const fs::path folder = base / folderName(Repo::kokoro);
    bool complete = true;
    for (const auto& name : ModelNames::G2P::requiredModels()) {
        std::error_code error;
        // symlink_status does not follow links, so a link counts as present even when its target
        // is gone. A status that cannot be read counts as missing and leads to the download.
        if (!fs::exists(fs::symlink_status(folder / name, error))) {
            complete = false;
            break;
        }
    }
    if (complete) return;
    logger.info("Downloading shared kokoro G2P assets from HuggingFace...");
    DownloadUtils::downloadRepo(Repo::kokoro, base, std::string("g2p-only"), progressHandler,
                                std::move(stop));
}

} // namespace corvandeli
