/*
 * Resolves where the PocketTTS files belong on disk and fetches from the hub what is not there
 * yet. Packs, the Mimi encoder and voices follow one pattern: build the local path, return early
 * when the files exist, otherwise create the folder and download. Packs and the encoder derive
 * their paths from repositoryDirectory, while ensureVoice works inside a pack folder that its
 * caller passes in. Apart from the logger no state is kept between calls, so the disk alone
 * decides whether a transfer happens.
 */
#include "audio/tts/pockettts/PocketTtsResourceDownloader.hpp"

#include <string>
#include <system_error>

#include "audio/foundation/common/AppLogger.hpp"
#include "audio/foundation/hub/AssetDownloader.hpp"
#include "audio/foundation/hub/ModelNames.hpp"
#include "audio/foundation/hub/ModelRegistry.hpp"
#include "audio/foundation/hub/Repo.hpp"
#include "audio/tts/common/CacheRootDirectory.hpp"
#include "audio/tts/common/ResourceFolders.hpp"
#include "audio/tts/pockettts/PocketTTSError.hpp"
#include "platform/system/Files.hpp"

namespace corvandeli::PocketTtsResourceDownloader {

namespace fs = std::filesystem;

namespace {

using ResourceFolders::createFolder;
using ResourceFolders::present;

const AppLogger& logger() {
    static const AppLogger instance("PocketTtsResourceDownloader");
    return instance;
}

} // namespace

fs::path repositoryDirectory(const std::optional<fs::path>& directory) {
    // The cache root is asked for only when no directory is given. A given one is the base itself,
    // so "/data" leads to "/data/Models/pocket-tts".
    const fs::path base = directory ? *directory : ensureCacheRootDirectory();
    return base / "Models" / folderName(Repo::pocketTts);
}

fs::path ensureLanguagePack(PocketTtsLanguage language, const std::optional<fs::path>& directory,
                            PocketTtsPrecision precision,
                            const DownloadUtils::ProgressHandler& progressHandler, std::stop_token stop) {
    const fs::path repo = repositoryDirectory(directory);
    const std::string folder(rawValue(language));
    const fs::path pack = repo / "v2" / folder;
    const std::string subdirectory = repoSubdirectory(language);
    const std::string precisionName(caseName(precision));
    // The list of required entries depends on the precision, so a folder that is complete for one
    // precision can still be fetched again for the other.
    if (!ResourceFolders::firstMissing(pack, ModelNames::PocketTTS::requiredModels(precision))) {
        logger().info("PocketTTS " + folder + " (" + precisionName + ") models found in cache");
        return pack;
    }
    logger().info("Downloading PocketTTS " + folder + " (" + precisionName +
                  ") language pack from HuggingFace (" + subdirectory + ")...");
    createFolder(repo);
    // The target is the repository folder, not the pack: the subdirectory brings its own prefix,
    // such as "v2/english", and the files land below it.
    DownloadUtils::downloadSubdirectory(Repo::pocketTts, subdirectory, repo, progressHandler, stop);
    // Reached only after a fetch, so a pack accepted from the cache above keeps both step models
    // if it holds both.
    removeUnusedVariants(pack, precision);
    return pack;
}

void removeUnusedVariants(const fs::path& packFolder, PocketTtsPrecision precision) noexcept {
    const char* const fp16Unused[] = {"flowlm_stepv2.mlmodelc", "flowlm_stepv2.mlpackage"};
    const char* const int8Unused[] = {"flowlm_step.mlmodelc", "flowlm_step.mlpackage"};
    // The conditional yields an array the loop can walk only because both lists have the same
    // length; with different lengths they would decay to pointers and this would not compile.
    for (const char* entry : precision == PocketTtsPrecision::fp16 ? fp16Unused : int8Unused) {
        const fs::path path = packFolder / entry;
        // remove_all reports no error for an absent path, so without this check the log would
        // claim a removal that never took place.
        if (!present(path)) continue;
        std::error_code error;
        // The overload with an error code is needed here: an exception from a failed removal would
        // leave a noexcept function and end the program.
        fs::remove_all(path, error);
        if (error) {
            logger().warning(std::string("Failed to remove unused PocketTTS variant ") + entry + ": " +
                             error.message());
        } else {
            logger().info(std::string("Removed unused PocketTTS variant on disk: ") + entry);
        }
    }
}

fs::path ensureMimiEncoder(const std::optional<fs::path>& directory, std::stop_token stop) {
    const fs::path repo = repositoryDirectory(directory);
    const fs::path encoder = repo / ModelNames::PocketTTS::mimiEncoderFile;
    if (present(encoder)) {
        logger().info("Mimi encoder found in cache");
        return encoder;
    }
    createFolder(repo);
    logger().info("Downloading Mimi encoder for voice cloning...");
    DownloadUtils::downloadSubdirectory(Repo::pocketTts, ModelNames::PocketTTS::mimiEncoderFile, repo, {},
                                        stop);
    // A transfer can end without error and still write nothing, for example when the repository
    // has no such folder, so the result is checked on disk.
    if (!present(encoder)) throw PocketTTSError::downloadFailed("Failed to download Mimi encoder model");
    return encoder;
}

PocketTtsVoiceData ensureVoice(std::string_view voiceName, PocketTtsLanguage language,
                               const fs::path& packFolder, std::stop_token stop) {
    // The name becomes a file name and part of an address: only letters, numbers and "_" stay.
    const std::string name = PocketTtsConstantsLoader::sanitizedVoiceName(voiceName);
    // A name such as "!!!" has nothing left after sanitizing and would otherwise become the bare
    // file name ".safetensors".
    if (name.empty()) throw PocketTTSError::processingFailed("Invalid voice name: " + std::string(voiceName));
    const fs::path file = packFolder / "constants_bin" / (name + ".safetensors");
    if (present(file)) return PocketTtsConstantsLoader::loadVoice(name, packFolder);
    const std::string folder(rawValue(language));
    const std::string remote = "v2/" + folder + "/constants_bin/" + name + ".safetensors";
    // Letters beyond ASCII stay in the name; the address carries their bytes escaped.
    const std::string url =
        ModelRegistry::resolveModel(repoId(Repo::pocketTts), ModelRegistry::percentEncodedPath(remote));
    logger().info("Downloading voice '" + name + "' for " + folder + " from HuggingFace (" + remote + ")...");
    const std::string body =
        AssetDownloader::fetchData(url, name + " voice prompt (" + folder + ")", logger(), std::move(stop));
    createFolder(file.parent_path());
    // Existence alone marks a voice as cached, so a half-written file would be taken for a
    // complete one on the next call; the atomic write keeps that from happening.
    platform::system::writeFileAtomically(file, std::string_view(body));
    logger().info("Downloaded voice '" + name + "' (" + std::to_string(body.size() / 1024) + " KB)");
    return PocketTtsConstantsLoader::loadVoice(name, packFolder);
}

} // namespace corvandeli::PocketTtsResourceDownloader
