#pragma once

// Makes sure the Kokoro lexicon asset "us_lexicon_cache.json" is in the Kokoro folder. Never
// fails: a failed download is a warning, and loading the lexicon reports what is missing.

#include <mutex>

#include "audio/foundation/common/AppLogger.hpp"

namespace corvandeli {

class LexiconAssetManager {
public:
    void ensureCoreAssets();

private:
    AppLogger logger_{"com.corvandeli.tts", "LexiconAssetManager"};
    std::mutex mutex_;
};

} // namespace corvandeli
