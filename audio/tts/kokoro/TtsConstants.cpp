/*
 * Builds the engine's disk paths afresh on each call, so asking for the Kokoro folder also ensures
 * the cache root.
 */
#include "audio/tts/kokoro/TtsConstants.hpp"

#include "audio/tts/common/CacheRootDirectory.hpp"

namespace corvandeli::TtsConstants {

std::filesystem::path cacheDirectory() {
    return ensureCacheRootDirectory();
}

std::filesystem::path kokoroDirectory() {
    return cacheDirectory() / modelsDirectoryName / kokoroDirectoryName;
}

} // namespace corvandeli::TtsConstants
