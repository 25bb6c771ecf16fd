#pragma once

// The English pronunciation lexicon of the Kokoro engine in memory, read from
// "us_lexicon_cache.json" ({"lower": {word: [tokens]}, "caseSensitive": {word: [tokens]}}) and
// reduced to the tokens of the model's vocabulary. One process-wide instance is shared by every
// synthesis; its operations run one at a time, readers take snapshots of the maps.
//
//   auto& cache = KokoroSynthesizer::sharedLexiconCache();
//   cache.ensureLoaded(kokoroFolder, vocabularyTokens);
//   auto lower = cache.wordToPhonemes();

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "audio/foundation/common/AppLogger.hpp"
#include "audio/tts/kokoro/PhonemeTokenMapping.hpp"
#include "audio/tts/kokoro/TtsCustomLexicon.hpp"

namespace corvandeli {

class KokoroLexiconCache {
public:
    struct Statistics {
        int64_t entries = 0;        // both maps together
        int64_t phonemeTokens = 0;  // all token lists together
        int64_t utf16CodeUnits = 0; // of all words and tokens
        bool operator==(const Statistics&) const = default;
    };

    KokoroLexiconCache();

    // Returns at once when loaded with a non-empty case-sensitive map; otherwise loads
    // folder / "us_lexicon_cache.json". Throws TTSError processingFailed "Missing lexicon cache
    // (expected us_lexicon_cache.json)" when that gives nothing, the file absent or damaged alike;
    // the cause of a damaged one is in load's warning.
    void ensureLoaded(const std::filesystem::path& kokoroFolder, const PhonemeSet& allowedTokens);
    // Whether the file was installed. An absent file or an empty "lower" map change nothing;
    // a file that cannot be read or decoded is logged and empties the cache.
    bool load(const std::filesystem::path& file, const PhonemeSet& allowedTokens);
    [[nodiscard]] Statistics statistics() const;

    [[nodiscard]] std::shared_ptr<const PhonemeLexicon> wordToPhonemes() const;
    [[nodiscard]] std::shared_ptr<const PhonemeLexicon> caseSensitiveWordToPhonemes() const;
    [[nodiscard]] bool isLoaded() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const PhonemeLexicon> wordToPhonemes_;
    std::shared_ptr<const PhonemeLexicon> caseSensitiveWordToPhonemes_;
    bool isLoaded_ = false;
};

namespace KokoroSynthesizer {
using LexiconCache = KokoroLexiconCache;
// The one lexicon cache of the process, empty until first loaded.
[[nodiscard]] LexiconCache& sharedLexiconCache();
// The synthesis namespace's logger (category "KokoroSynthesizer").
[[nodiscard]] const AppLogger& logger();
} // namespace KokoroSynthesizer

} // namespace corvandeli
