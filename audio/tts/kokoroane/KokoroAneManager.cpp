/*
 * Turns text or phonemes into speech by choosing a front end for the variant and passing its
 * phoneme string to one common body. English text goes through phonemize; Mandarin text goes
 * through the store's G2P if it holds Han characters and is otherwise taken as phonemes. The
 * common body loads the store, encodes the string, picks the style vectors and runs the
 * synthesizer. The WAV calls wrap the detailed ones. The manager's own changing state is the
 * default voice, guarded by a mutex that is released before any model work.
 */
#include "audio/tts/kokoroane/KokoroAneManager.hpp"

#include "audio/foundation/audio/AudioWAV.hpp"
#include "audio/tts/g2p/G2PModel.hpp"
#include "audio/tts/kokoroane/KokoroAneError.hpp"
#include "audio/tts/kokoroane/KokoroAneResourceDownloader.hpp"
#include "audio/tts/mandarin/MandarinG2PError.hpp"
#include "platform/text/CharacterProperties.hpp"
#include "platform/text/CharacterSet.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/Transforms.hpp"
#include "platform/text/UnicodeProperties.hpp"
#include "platform/text/Utf8.hpp"

namespace corvandeli {

namespace {

// The string is a byte container: the explicit length keeps zero bytes inside the WAV. Any
// standard exception from the conversion is turned into the engine's own error.
std::string wavBytes(const KokoroAneSynthesisResult& result) {
    try {
        const auto bytes = AudioWAV::data(result.samples, static_cast<double>(result.sampleRate));
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    } catch (const std::exception& error) {
        throw KokoroAneError::audioConversionFailed(error.what());
    }
}

// Covers the Unicode punctuation categories only. Symbols such as '$' or '+' belong to other
// categories and stay in the word.
bool isPunctuation(char32_t c) {
    using G = platform::text::GeneralCategory;
    switch (platform::text::generalCategory(c)) {
    case G::connectorPunctuation:
    case G::dashPunctuation:
    case G::openPunctuation:
    case G::closePunctuation:
    case G::initialPunctuation:
    case G::finalPunctuation:
    case G::otherPunctuation:
        return true;
    default:
        return false;
    }
}

// Works on scalars rather than bytes, so a multi-byte mark such as a curly quote is removed whole.
// Marks inside the word stay: "don't," becomes "don't". A word of punctuation alone becomes empty.
std::string trimPunctuation(std::string_view word) {
    auto scalars = platform::text::unicodeScalars(word);
    std::size_t begin = 0;
    std::size_t end = scalars.size();
    while (begin < end && isPunctuation(scalars[begin])) ++begin;
    while (end > begin && isPunctuation(scalars[end - 1])) --end;
    std::string out;
    for (std::size_t i = begin; i < end; ++i) platform::text::appendUtf8(out, scalars[i]);
    return out;
}

} // namespace

// `directory` is moved from only when no store is given. The default voice function needs its
// namespace here, because the member of the same name would hide it.
KokoroAneManager::KokoroAneManager(KokoroAneVariant variant, std::optional<std::string> voice,
                                   std::optional<std::filesystem::path> directory,
                                   KokoroAneComputeUnits computeUnits,
                                   std::shared_ptr<KokoroAneModelStore> store)
    : store_(store ? std::move(store)
                   : std::make_shared<KokoroAneModelStore>(std::move(directory), computeUnits, variant)),
      variant_(variant),
      defaultVoice_(voice ? std::move(*voice) : std::string(corvandeli::defaultVoice(variant))) {}

void KokoroAneManager::initialize(const std::optional<std::set<std::string>>& preloadVoices) {
    store_->loadAll();
    if (variant_ == KokoroAneVariant::english) {
        // The files must be in place before the shared model is loaded from them.
        KokoroAneResourceDownloader::ensureSharedG2PAssets();
        G2PModel::shared().loadIfNeeded();
    }
    // Runs after loadAll because an unloaded store refuses voice packs. The packs are dropped
    // here; the call is made for its loading. A voice that fails throws and leaves the ones after
    // it unrequested.
    if (preloadVoices)
        for (const auto& voice : *preloadVoices) (void)store_->voicePack(voice);
}

bool KokoroAneManager::isAvailable() const {
    return store_->isLoaded();
}

void KokoroAneManager::setDefaultVoice(std::string voice) {
    const std::lock_guard lock(mutex_);
    defaultVoice_ = std::move(voice);
}

std::string KokoroAneManager::defaultVoice() const {
    // Returns a copy made under the lock, so a later setDefaultVoice can't change a string already
    // in use.
    const std::lock_guard lock(mutex_);
    return defaultVoice_;
}

void KokoroAneManager::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    store_->setMandarinCustomLexicon(std::move(lexicon));
}

// The default voice is kept, and a later synthesis loads the store again by itself.
void KokoroAneManager::unload() {
    store_->unload();
}

std::string KokoroAneManager::synthesize(std::string_view text, const std::optional<std::string>& voice,
                                         float speed) {
    return wavBytes(synthesizeDetailed(text, voice, speed));
}

KokoroAneSynthesisResult KokoroAneManager::synthesizeDetailed(std::string_view text,
                                                              const std::optional<std::string>& voice,
                                                              float speed) {
    KokoroAneSynthesizer::checkSpeed(speed); // before the text front end's work
    if (variant_ == KokoroAneVariant::english)
        return synthesizePhonemesDetailed(phonemize(text), voice, speed);
    // Needed before the Mandarin G2P is requested, which happens ahead of the common body's own
    // load.
    store_->loadAll();
    // Text without Han characters skips the G2P, so "ni3 hao3" reaches the vocabulary as it
    // stands.
    if (!MandarinG2P::containsHanCharacters(text)) return synthesizePhonemesDetailed(text, voice, speed);
    const auto g2p = store_->loadMandarinG2P();
    std::string phonemes;
    // Covers the phonemize call alone: errors from loading the G2P pass through unchanged, as do
    // other exception types.
    try {
        phonemes = g2p->phonemize(text);
    } catch (const MandarinG2PError& error) {
        throw KokoroAneError::inputProcessingFailed(error.message());
    }
    return synthesizePhonemesDetailed(phonemes, voice, speed);
}

std::string KokoroAneManager::synthesizePhonemes(std::string_view phonemes,
                                                 const std::optional<std::string>& voice, float speed) {
    return wavBytes(synthesizePhonemesDetailed(phonemes, voice, speed));
}

KokoroAneSynthesisResult KokoroAneManager::synthesizePhonemesDetailed(std::string_view phonemes,
                                                                      const std::optional<std::string>& voice,
                                                                      float speed) {
    KokoroAneSynthesizer::checkSpeed(speed);
    store_->loadAll();
    const auto vocab = store_->vocabulary();
    // Fetched before the encoding, so that a bad voice is reported ahead of an over-long phoneme
    // string. Swapping the two changes which error the caller sees.
    const auto pack = store_->voicePack(voice ? *voice : defaultVoice());
    const auto ids = vocab.encode(phonemes);
    // Only the two boundary ids: the models would speak a short noise for a text with nothing in it.
    if (std::ssize(ids) <= 2) {
        // Tells blank input from input with unknown characters: " " is reported as empty, "123 !"
        // as having no phoneme in the vocabulary.
        static const auto blanks = platform::text::CharacterSet::whitespacesAndNewlines();
        if (platform::text::trimmingCharacters(phonemes, blanks).empty())
            throw KokoroAneError::inputProcessingFailed("(empty input)");
        throw KokoroAneError::inputProcessingFailed("no phoneme of '" + std::string(phonemes) +
                                                    "' is in the vocabulary");
    }
    // The length passed is the number of characters in the phoneme string, including those the
    // vocabulary dropped, and not the number of ids.
    const auto [styleS, styleTimbre] = pack.styleVectors(std::ssize(platform::text::characters(phonemes)));
    return KokoroAneSynthesizer::synthesize(ids, styleS, styleTimbre, speed, *store_);
}

// Doesn't touch the store. "  Big, big!  " is trimmed, split into "Big," and "big!", and each word
// is cleaned to "big" before the G2P sees it.
std::string KokoroAneManager::phonemize(std::string_view text) const {
    static const auto blanks = platform::text::CharacterSet::whitespacesAndNewlines();
    const std::string trimmed = platform::text::trimmingCharacters(text, blanks);
    if (trimmed.empty()) throw KokoroAneError::inputProcessingFailed("(empty input)");
    // Starts with one empty word so that back() is valid. A new word is opened only after a
    // non-empty one, so a run of spaces makes no empty words.
    std::vector<std::string> words(1);
    for (const auto& character : platform::text::characters(trimmed)) {
        if (platform::text::isWhiteSpaceCharacter(character)) {
            if (!words.back().empty()) words.emplace_back();
        } else {
            words.back() += character;
        }
    }
    std::string joined;
    bool first = true;
    for (const auto& raw : words) {
        const std::string word = platform::text::lowercased(trimPunctuation(raw));
        if (word.empty()) continue;
        std::optional<std::vector<std::string>> phonemes;
        // A G2P exception ends the whole text after logging the word, while a missing result
        // further down skips just that word.
        try {
            phonemes = G2PModel::shared().phonemize(word);
        } catch (const std::exception& error) {
            logger_.warning("G2P failed on word '" + word + "': " + error.what());
            throw;
        }
        if (!phonemes) {
            logger_.warning("G2P returned nil for word '" + word + "' \u2014 skipping");
            continue;
        }
        std::string piece;
        for (const auto& p : *phonemes) piece += p;
        joined += (first ? "" : " ") + piece;
        first = false;
    }
    // Reached when no word gave phonemes, for example "... !!!", whose words are all trimmed to
    // nothing.
    if (joined.empty())
        throw KokoroAneError::inputProcessingFailed("G2P produced no phonemes for input '" + trimmed + "'");
    return joined;
}

} // namespace corvandeli
