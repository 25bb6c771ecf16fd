/*
 * Maps the files the engine needs to their places in the cache and fetches those that are absent.
 * ensureModels takes the variant folder as a whole; the other functions work inside the folder it
 * returns, file by file. Failures are handled in two ways: models, pinyin tables and voice packs
 * throw, while the segmentation tables and g2pW files are optional and give an empty result with a
 * log entry. A file is judged by its presence, not its content, so a damaged one is not fetched
 * again until it is removed.
 */
#include "audio/tts/kokoroane/KokoroAneResourceDownloader.hpp"

#include <array>
#include <utility>

#include "audio/foundation/common/AppLogger.hpp"
#include "audio/foundation/hub/AssetDownloader.hpp"
#include "audio/foundation/hub/ModelNames.hpp"
#include "audio/foundation/hub/ModelRegistry.hpp"
#include "audio/tts/common/ResourceFolders.hpp"
#include "audio/tts/g2p/SharedG2PAssets.hpp"
#include "audio/tts/kokoroane/KokoroAneError.hpp"
#include "platform/system/Files.hpp"
#include "platform/text/UnicodeProperties.hpp"
#include "platform/text/Utf8.hpp"

namespace corvandeli::KokoroAneResourceDownloader {

namespace fs = std::filesystem;
namespace C = KokoroAneConstants;

namespace {

using Pair = std::pair<std::string_view, std::string_view>; // local, remote
using ResourceFolders::createFolder;
using ResourceFolders::present;

// Local and remote names are kept apart because the cached file may be called something other than
// the file in the repository.
constexpr std::array<Pair, 2> kMandarinAssets = {Pair{C::pinyinPhrasesFile, C::pinyinPhrasesRemoteFile},
                                                 Pair{C::pinyinSingleFile, C::pinyinSingleRemoteFile}};
// The order matters when a fetch fails: ensureJiebaHmmAssets stops at the first failure, so later
// tables are not tried.
constexpr std::array<Pair, 3> kJiebaAssets = {Pair{C::jiebaHmmStartFile, C::jiebaHmmStartRemoteFile},
                                              Pair{C::jiebaHmmTransFile, C::jiebaHmmTransRemoteFile},
                                              Pair{C::jiebaHmmEmitFile, C::jiebaHmmEmitRemoteFile}};
// The model bundle is not listed, since ensureG2pwAssets does not fetch it; it checks for it
// separately.
constexpr std::array<Pair, 2> kG2pwAssets = {Pair{C::g2pwVocabFile, C::g2pwVocabRemoteFile},
                                             Pair{C::polyphonicCharsFile, C::polyphonicCharsRemoteFile}};

const AppLogger& logger() {
    // Built on the first call; the language makes this initialisation happen once even when
    // several threads arrive together.
    static const AppLogger instance("KokoroAneResourceDownloader");
    return instance;
}

// Fetches a repository file to `local`; returns the byte count. Voice names may hold letters
// beyond ASCII: the address carries the path's bytes escaped.
int64_t fetch(const std::string& remotePath, const fs::path& local, const std::string& description) {
    const std::string url =
        ModelRegistry::resolveModel(C::repositoryId, ModelRegistry::percentEncodedPath(remotePath));
    // The whole body is in memory before the write starts, so a failed transfer throws here and
    // leaves no file that a later presence check would accept.
    const std::string body = AssetDownloader::fetchData(url, description, logger());
    platform::system::writeFileAtomically(local, body);
    return std::ssize(body);
}

void fetchTableFile(const Pair& pair, const std::string& remoteFolder, const fs::path& folder,
                    const std::string& kind) {
    const std::string remote(pair.second);
    const auto size = fetch(remoteFolder + "/" + remote, folder / pair.first, kind + " " + remote);
    // Integer division rounds down: 2,600 bytes are logged as 2 KB, and anything under 1,024 as 0
    // KB.
    logger().info("Cached " + std::string(pair.first) + " (" + std::to_string(size / 1024) + " KB)");
}

} // namespace

fs::path defaultModelsDirectory() {
    return defaultSynthesisModelsDirectory();
}

fs::path ensureModels(KokoroAneVariant variant, const std::optional<fs::path>& directory,
                      const DownloadUtils::ProgressHandler& progressHandler) {
    const fs::path base = directory ? *directory : defaultModelsDirectory();
    const fs::path folder = base / folderName(repo(variant));
    const auto& required = variant == KokoroAneVariant::english ? ModelNames::KokoroAne::requiredModels()
                                                                : ModelNames::KokoroAne::requiredModelsZh();
    const std::string raw(toRaw(variant));
    // An empty result means that nothing required is missing. One missing name is enough to
    // download the variant.
    if (!ResourceFolders::firstMissing(folder, required)) {
        logger().info("KokoroAne models (" + raw + ") found in cache at " + folder.string());
        return folder;
    }
    logger().info("Downloading KokoroAne models (" + raw + ") from HuggingFace...");
    // Takes base rather than folder, because the download adds the repository's own folder name
    // below it. Passing folder would nest the files one level too deep.
    DownloadUtils::downloadRepo(repo(variant), base, std::nullopt, progressHandler);
    return folder;
}

fs::path ensureMandarinAssets(const fs::path& repoDirectory) {
    const fs::path folder = repoDirectory / C::mandarinAssetsDirectoryName;
    createFolder(folder);
    for (const auto& pair : kMandarinAssets) {
        // Checked per file, so after an interrupted run the tables already cached are kept and the
        // rest are fetched.
        if (present(folder / pair.first)) continue;
        logger().info("Downloading Mandarin G2P asset '" + std::string(pair.second) + "' from " +
                      std::string(C::repositoryId) + "/" + std::string(C::mandarinAssetsRemotePath) + "/...");
        // Not caught: the front end cannot be built without the pinyin tables, so the error goes
        // to the caller.
        fetchTableFile(pair, std::string(C::mandarinAssetsRemotePath), folder, "Mandarin G2P asset");
    }
    return folder;
}

std::optional<fs::path> ensureJiebaHmmAssets(const fs::path& repoDirectory) {
    // The same folder as the pinyin tables, so these files lie side by side in "g2p".
    const fs::path folder = repoDirectory / C::mandarinAssetsDirectoryName;
    try {
        createFolder(folder);
    } catch (const std::exception& error) {
        logger().warning(std::string("Could not create jieba HMM cache dir: ") + error.what());
        return std::nullopt;
    }
    for (const auto& pair : kJiebaAssets) {
        if (present(folder / pair.first)) continue;
        logger().info("Downloading jieba HMM asset '" + std::string(pair.second) + "' from " +
                      std::string(C::repositoryId) + "/" + std::string(C::mandarinAssetsRemotePath) + "/...");
        try {
            fetchTableFile(pair, std::string(C::mandarinAssetsRemotePath), folder, "jieba HMM asset");
        } catch (const std::exception& error) {
            logger().warning("Jieba HMM asset '" + std::string(pair.second) + "' unavailable (" +
                             error.what() + "); HMM segmentation disabled.");
            // Tables fetched earlier in this loop stay on disk, and the next call resumes with the
            // one that failed.
            return std::nullopt;
        }
    }
    return folder;
}

// Needs two small tables and the model bundle. The tables are fetched here when absent, but the
// bundle has to arrive with the variant download in ensureModels.
std::optional<fs::path> ensureG2pwAssets(const fs::path& repoDirectory) {
    const fs::path folder = repoDirectory / C::g2pwDirectoryName;
    try {
        createFolder(folder);
    } catch (const std::exception& error) {
        logger().info(std::string("g2pW assets unavailable (could not create cache dir: ") + error.what() +
                      ")");
        return std::nullopt;
    }
    for (const auto& pair : kG2pwAssets) {
        if (present(folder / pair.first)) continue;
        try {
            fetchTableFile(pair, std::string(C::g2pwRemotePath), folder, "Mandarin g2pW asset");
        } catch (const std::exception& error) {
            logger().info("g2pW asset '" + std::string(pair.second) + "' unavailable (" + error.what() +
                          ") \u2014 Mandarin G2P will run dict-only");
            return std::nullopt;
        }
    }
    const fs::path bundle = folder / C::g2pwModelFile;
    // Comes after the table loop, so the tables may be downloaded even though the result is then
    // empty for want of the bundle.
    if (present(bundle)) return folder;
    logger().info("g2pW CoreML bundle missing at " + bundle.string() +
                  " \u2014 Mandarin G2P will run dict-only");
    return std::nullopt;
}

void ensureSharedG2PAssets(const std::optional<fs::path>& directory,
                           const DownloadUtils::ProgressHandler& progressHandler) {
    // The qualification is needed: the bare name would find this function first, and it would call
    // itself without end.
    corvandeli::ensureSharedG2PAssets(directory, progressHandler);
}

// Drops characters instead of rejecting the name. "../af heart" becomes "afheart", while "声音_1"
// passes unchanged because letters are judged by Unicode. With "/" and "." removed, the result is
// a single path component inside the folder it is joined to.
std::string sanitizedVoiceName(std::string_view name) {
    std::string out;
    for (const char32_t c : platform::text::unicodeScalars(name))
        if (platform::text::isLetter(c) || platform::text::isNumber(c) || c == U'_')
            platform::text::appendUtf8(out, c);
    return out;
}

fs::path ensureVoicePack(std::string_view name, KokoroAneVariant variant, const fs::path& repoDirectory) {
    const std::string clean = sanitizedVoiceName(name);
    // Tested before a path is built, since an empty name would otherwise stand for a file called
    // ".bin". The message carries the name as passed, because the cleaned one is empty.
    if (clean.empty()) throw KokoroAneError::downloadFailed("Invalid voice name: " + std::string(name));
    const std::string relative =
        variant == KokoroAneVariant::english ? clean + ".bin" : "voices/" + clean + ".bin";
    const fs::path local = repoDirectory / relative;
    if (present(local)) return local;
    // For a Mandarin voice the parent is "voices", which may not exist yet.
    createFolder(local.parent_path());
    logger().info("Downloading voice pack '" + clean + "' (" + std::string(toRaw(variant)) +
                  ") from HuggingFace...");
    // The remote path is the variant's sub-folder plus the same relative path used locally:
    // "zf_002" in Mandarin is asked for as "ANE-zh/voices/zf_002.bin".
    const std::string sub(*subPath(repo(variant)));
    const auto size = fetch(sub + "/" + relative, local, clean + " voice pack");
    logger().info("Downloaded voice pack '" + clean + "' (" + std::to_string(size / 1024) + " KB)");
    return local;
}

} // namespace corvandeli::KokoroAneResourceDownloader
