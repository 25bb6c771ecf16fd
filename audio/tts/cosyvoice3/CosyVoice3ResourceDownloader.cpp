/*
 * Brings CosyVoice3 files onto the disk on demand and returns their local paths. downloadModels()
 * yields the repository folder, which the other two functions take as their argument. Each
 * function looks at the disk first and asks only for what is absent: single files go through
 * fetch(), the model bundles and the tokenizer folder through DownloadUtils. No record of earlier
 * downloads is kept in memory, so a deleted file is fetched again on the next call.
 */
#include "audio/tts/cosyvoice3/CosyVoice3ResourceDownloader.hpp"

#include "audio/foundation/common/AppLogger.hpp"
#include "audio/foundation/hub/AssetDownloader.hpp"
#include "audio/foundation/hub/ModelNames.hpp"
#include "audio/foundation/hub/ModelRegistry.hpp"
#include "audio/foundation/hub/Repo.hpp"
#include "audio/tts/common/CacheRootDirectory.hpp"
#include "audio/tts/common/ResourceFolders.hpp"
#include "audio/tts/cosyvoice3/CosyVoice3Error.hpp"
#include "platform/text/CharacterSet.hpp"
#include "platform/text/Utf8.hpp"

namespace corvandeli::CosyVoice3ResourceDownloader {

namespace fs = std::filesystem;

namespace {

using ResourceFolders::createFolder;
using ResourceFolders::present;

// Built on first use; the language makes that initialisation happen once even with several
// threads.
const AppLogger& logger() {
    static const AppLogger instance("com.corvandeli.tts", "CosyVoice3ResourceDownloader");
    return instance;
}

// The result of ensure() is dropped because the callers already hold the destination path, so a
// failure can reach them only as an exception.
void fetch(const std::string& description, const std::string& remote, const fs::path& destination,
           std::stop_token stop) {
    const AssetDownloader::Descriptor descriptor{
        .description = description,
        .remoteURL = remote,
        .destinationURL = destination,
        .skipIfExists = true,
        .transferMode = AssetDownloader::FileMode{AssetDownloader::defaultFileMover}};
    (void)AssetDownloader::ensure(descriptor, logger(), std::move(stop));
}

// Works on code points, so an accented letter is judged as one letter and not as separate bytes;
// the text must therefore be valid UTF-8 before it is split. Dots and slashes are refused, which
// rules out "../x" and "a/b".
bool isValidVoiceId(const std::string& id) {
    static const auto allowed = platform::text::CharacterSet::alphanumerics();
    if (id.empty() || !platform::text::isValidUtf8(id)) return false;
    for (const char32_t scalar : platform::text::unicodeScalars(id))
        if (scalar != U'-' && scalar != U'_' && !allowed.contains(scalar)) return false;
    return true;
}

} // namespace

fs::path downloadModels(const std::optional<fs::path>& baseDirectory,
                        const DownloadUtils::ProgressHandler& progressHandler, std::stop_token stop) {
    // The default cache root is looked up only when no base directory is given.
    const fs::path root = baseDirectory ? *baseDirectory : ensureCacheRootDirectory();
    const fs::path repo = root / "Models" / folderName(Repo::cosyvoice3);
    // A single missing bundle is enough to start the repository download.
    if (ResourceFolders::firstMissing(repo, ModelNames::CosyVoice3::requiredModels())) {
        logger().info("Downloading CosyVoice3 .mlmodelc bundles from HuggingFace...");
        // This call takes the parent folder, while the checks here look in `repo`; the code relies
        // on folderName() naming the folder the download fills.
        DownloadUtils::downloadRepo(Repo::cosyvoice3, root / "Models", std::nullopt, progressHandler, stop);
    } else {
        logger().info("CosyVoice3 .mlmodelc bundles found in cache");
    }
    createFolder(repo / "embeddings");
    const fs::path table = repo / "embeddings" / "speech_embedding-fp16.safetensors";
    // Tested apart from the models, so a cache that has every bundle but lacks the table fetches
    // just this one file.
    if (present(table)) return repo;
    fetch(
        "CosyVoice3 speech embedding table",
        ModelRegistry::resolveModel(repoId(Repo::cosyvoice3), "embeddings/speech_embedding-fp16.safetensors"),
        table, stop);
    return repo;
}

TextFrontendPaths ensureTextFrontendAssets(const fs::path& repoDirectory, std::stop_token stop) {
    const fs::path tokenizer = repoDirectory / "tokenizer";
    // The tokenizer is handled as a unit: if any one of these three files is absent, the whole
    // subfolder is requested.
    if (!present(tokenizer / "vocab.json") || !present(tokenizer / "merges.txt") ||
        !present(tokenizer / "special_tokens.json")) {
        logger().info("Downloading CosyVoice3 tokenizer assets\u2026");
        DownloadUtils::downloadSubdirectory(Repo::cosyvoice3, "tokenizer", repoDirectory, {}, stop);
    }
    createFolder(repoDirectory / "embeddings");
    // The first call can block for a long time on this file, and no progress handler is passed on;
    // later calls find it and skip the transfer.
    const fs::path runtime = repoDirectory / "embeddings" / "embeddings-runtime-fp32.safetensors";
    if (!present(runtime))
        fetch("CosyVoice3 runtime text embedding table (542 MB)",
              ModelRegistry::resolveModel(repoId(Repo::cosyvoice3),
                                          "embeddings/embeddings-runtime-fp32.safetensors"),
              runtime, stop);
    return {tokenizer, runtime, tokenizer / "special_tokens.json"};
}

fs::path ensureVoice(const std::string& voiceId, const fs::path& repoDirectory, std::stop_token stop) {
    // The id becomes a file name and part of an address: nothing may lead out of the folder.
    if (!isValidVoiceId(voiceId)) throw CosyVoice3Error::invalidInput("invalid voice id: " + voiceId);
    const fs::path voices = repoDirectory / "voices";
    createFolder(voices);
    // Each file is checked by itself, so a run that stopped after the tensors fetches only the
    // ".json" next time. Both are needed before the voice can be loaded.
    const std::pair<std::string, std::string> files[] = {{voiceId + ".safetensors", "voice tensors"},
                                                         {voiceId + ".json", "voice metadata"}};
    for (const auto& [file, kind] : files) {
        if (present(voices / file)) continue;
        // Letters beyond ASCII pass the id check; the address carries their bytes escaped.
        fetch(voiceId + " " + kind,
              ModelRegistry::resolveModel(repoId(Repo::cosyvoice3),
                                          ModelRegistry::percentEncodedPath("voices/" + file)),
              voices / file, stop);
    }
    // Only the tensor path is returned: CosyVoice3PromptAssets::load() finds the ".json" by
    // swapping the extension, so the two must share a folder and a stem.
    return voices / (voiceId + ".safetensors");
}

} // namespace corvandeli::CosyVoice3ResourceDownloader
