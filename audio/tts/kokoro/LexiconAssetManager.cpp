/*
 * Fetches the lexicon cache file under a mutex, so callers sharing one manager take turns, and
 * turns a std::exception into a logged warning.
 */
#include "audio/tts/kokoro/LexiconAssetManager.hpp"

#include <exception>

#include "audio/tts/kokoro/TtsResourceDownloader.hpp"

namespace corvandeli {

void LexiconAssetManager::ensureCoreAssets() {
    const std::lock_guard lock(mutex_);
    try {
        (void)TtsResourceDownloader::ensureRepositoryFile("us_lexicon_cache.json");
    } catch (const std::exception& failure) {
        logger_.warning(std::string("Failed to download lexicon cache: ") + failure.what());
    }
}

} // namespace corvandeli
