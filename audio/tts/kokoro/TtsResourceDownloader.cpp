#include "audio/tts/kokoro/TtsResourceDownloader.hpp"

#include <filesystem>

#include "audio/foundation/hub/AssetDownloader.hpp"
#include "audio/foundation/hub/ModelRegistry.hpp"
#include "audio/tts/common/ResourceFolders.hpp"
#include "audio/tts/kokoro/TTSError.hpp"
#include "audio/tts/kokoro/TtsConstants.hpp"
#include "platform/net/NetError.hpp"
#include "platform/system/Files.hpp"

namespace corvandeli::TtsResourceDownloader {

namespace {

namespace fs = std::filesystem;

void requireValidVoice(const std::string& voice) {
    if (!isValidVoiceId(voice)) throw TTSError::processingFailed("Invalid voice identifier: '" + voice + "'");
}

} // namespace

const AppLogger& logger() {
    static const AppLogger instance("TtsResourceDownloader");
    return instance;
}

bool isValidVoiceId(std::string_view voice) {
    if (voice.empty()) return false;
    for (const char c : voice) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

fs::path ensureRepositoryFile(const std::string& name) {
    const fs::path folder = TtsConstants::kokoroDirectory();
    ResourceFolders::createFolder(folder);
    const fs::path local = folder / name;
    if (ResourceFolders::present(local)) return local;
    const std::string remote = ModelRegistry::resolveModel(TtsConstants::kokoroRepository, name);
    try {
        return AssetDownloader::ensure({.description = name, .remoteURL = remote, .destinationURL = local},
                                       logger());
    } catch (const AssetDownloaderError& failure) {
        throw TTSError::modelNotFound("Failed to download " + name + ": " + failure.what());
    } catch (const platform::net::NetError& failure) {
        throw TTSError::modelNotFound("Failed to download " + name + ": " + failure.what());
    }
}

std::string fetchVoiceEmbeddingJSON(const std::string& voice) {
    requireValidVoice(voice);
    const std::string remote =
        ModelRegistry::resolveModel(TtsConstants::kokoroRepository, "voices/" + voice + ".json");
    logger().debug("Fetching " + voice + " voice embedding JSON" + " from " + remote);
    try {
        std::string body = AssetDownloader::fetchData(remote, voice + " voice embedding JSON", logger());
        logger().info("Downloaded voice embedding JSON for " + voice);
        return body;
    } catch (const AssetDownloaderError& failure) {
        throw TTSError::modelNotFound("Voice embedding JSON unavailable for " + voice + ": " +
                                      failure.what());
    } catch (const platform::net::NetError& failure) {
        throw TTSError::modelNotFound("Voice embedding JSON unavailable for " + voice + ": " +
                                      failure.what());
    }
}

void ensureVoiceEmbedding(const std::string& voice) {
    requireValidVoice(voice);
    const fs::path folder = TtsConstants::kokoroDirectory() / "voices";
    ResourceFolders::createFolder(folder);
    const fs::path file = folder / (voice + ".json");
    if (ResourceFolders::present(file)) return;
    const std::string bytes = fetchVoiceEmbeddingJSON(voice);
    platform::system::writeFileAtomically(file, std::string_view(bytes));
    logger().info("Voice embedding cached: " + voice);
}

} // namespace corvandeli::TtsResourceDownloader
