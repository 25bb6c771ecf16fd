/*
 * Decodes two word-to-phoneme maps from one JSON file and hands them out as shared read-only
 * snapshots. ensureLoaded decides whether load has to run; load reads and decodes into local maps
 * without holding the lock, then swaps both maps and the loaded flag in together under mutex_.
 * Published maps are replaced, not edited, so a snapshot taken earlier stays valid and unchanged
 * across a reload.
 */
#include "audio/tts/kokoro/KokoroLexiconCache.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "audio/foundation/common/JsonNesting.hpp"
#include "audio/tts/kokoro/TTSError.hpp"
#include "platform/system/Files.hpp"

namespace corvandeli {

namespace {

// Counts from the lead bytes of UTF-8 without decoding: "æ" is two bytes but one unit, a four-byte
// emoji is two units. The input is taken to be well-formed.
int64_t utf16Length(const std::string& s) {
    int64_t units = 0;
    for (const unsigned char c : s) {
        if ((c & 0xC0) == 0x80) continue; // continuation byte
        units += c >= 0xF0 ? 2 : 1;       // four-byte sequences are surrogate pairs
    }
    return units;
}

PhonemeLexicon decodeMap(const nlohmann::json& object, const PhonemeSet& allowed) {
    if (!object.is_object()) throw std::runtime_error("a lexicon map is not an object");
    PhonemeLexicon map;
    for (const auto& [word, tokens] : object.items()) {
        if (!tokens.is_array()) throw std::runtime_error("the phonemes of '" + word + "' are not a list");
        std::vector<std::string> kept;
        for (const auto& token : tokens) {
            // A token that is not a string makes get throw, which fails the whole load just as a
            // non-list does.
            auto t = token.get<std::string>();
            if (allowed.contains(t)) kept.push_back(std::move(t));
        }
        // A word stays in the map even when the filter removed all its tokens, so a lookup finds
        // it with an empty list.
        map.emplace(word, std::move(kept));
    }
    return map;
}

} // namespace

KokoroLexiconCache::KokoroLexiconCache()
    : wordToPhonemes_(std::make_shared<PhonemeLexicon>()),
      caseSensitiveWordToPhonemes_(std::make_shared<PhonemeLexicon>()) {}

void KokoroLexiconCache::ensureLoaded(const std::filesystem::path& kokoroFolder,
                                      const PhonemeSet& allowedTokens) {
    {
        // The lock ends with this block because load takes the same non-recursive mutex. Two
        // threads may therefore both load; the later one to finish installs its maps.
        const std::lock_guard lock(mutex_);
        if (isLoaded_ && !caseSensitiveWordToPhonemes_->empty()) return;
    }
    if (!load(kokoroFolder / "us_lexicon_cache.json", allowedTokens))
        throw TTSError::processingFailed("Missing lexicon cache (expected us_lexicon_cache.json)");
}

bool KokoroLexiconCache::load(const std::filesystem::path& file, const PhonemeSet& allowedTokens) {
    std::error_code error;
    if (!std::filesystem::exists(file, error)) return false;
    PhonemeLexicon lower;
    PhonemeLexicon cased;
    try {
        const std::string text = platform::system::readFile(file);
        // Checked on the raw text, before the parser builds anything from it. The throw lands in
        // the catch below and becomes a warning.
        if (jsonNestsTooDeep(text))
            throw TTSError::processingFailed("us_lexicon_cache.json: " + jsonNestingReason());
        const auto json = nlohmann::json::parse(text);
        lower = decodeMap(json.at("lower"), allowedTokens);
        cased = decodeMap(json.at("caseSensitive"), allowedTokens);
    } catch (const std::exception& failure) {
        KokoroSynthesizer::logger().warning(std::string("Failed to load lexicon cache: ") + failure.what());
        const std::lock_guard lock(mutex_);
        wordToPhonemes_ = std::make_shared<PhonemeLexicon>();
        caseSensitiveWordToPhonemes_ = std::make_shared<PhonemeLexicon>();
        isLoaded_ = false;
        return false;
    }
    // Leaves the previous maps and flag alone. It also means that isLoaded_ is true exactly when
    // the lower map is non-empty.
    if (lower.empty()) return false;
    // Taken now because lower is moved from before the log line needs the number.
    const auto count = lower.size();
    {
        const std::lock_guard lock(mutex_);
        wordToPhonemes_ = std::make_shared<PhonemeLexicon>(std::move(lower));
        caseSensitiveWordToPhonemes_ = std::make_shared<PhonemeLexicon>(std::move(cased));
        isLoaded_ = true;
    }
    KokoroSynthesizer::logger().info("Loaded lexicon cache: " + std::to_string(count) + " entries");
    return true;
}

KokoroLexiconCache::Statistics KokoroLexiconCache::statistics() const {
    // The lock is held for the whole walk, which keeps the raw map pointers below alive.
    const std::lock_guard lock(mutex_);
    Statistics s;
    for (const auto* map : {wordToPhonemes_.get(), caseSensitiveWordToPhonemes_.get()})
        for (const auto& [word, tokens] : *map) {
            ++s.entries;
            s.phonemeTokens += static_cast<int64_t>(tokens.size());
            s.utf16CodeUnits += utf16Length(word);
            for (const auto& t : tokens) s.utf16CodeUnits += utf16Length(t);
        }
    return s;
}

std::shared_ptr<const PhonemeLexicon> KokoroLexiconCache::wordToPhonemes() const {
    const std::lock_guard lock(mutex_);
    return wordToPhonemes_;
}

std::shared_ptr<const PhonemeLexicon> KokoroLexiconCache::caseSensitiveWordToPhonemes() const {
    const std::lock_guard lock(mutex_);
    return caseSensitiveWordToPhonemes_;
}

bool KokoroLexiconCache::isLoaded() const {
    const std::lock_guard lock(mutex_);
    return isLoaded_;
}

namespace KokoroSynthesizer {

LexiconCache& sharedLexiconCache() {
    static LexiconCache cache;
    return cache;
}

const AppLogger& logger() {
    static const AppLogger instance("KokoroSynthesizer");
    return instance;
}

} // namespace KokoroSynthesizer

} // namespace corvandeli
