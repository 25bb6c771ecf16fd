/*
 * Text goes through tokenize(), which fetches the language's tokenizer, joins the ids of the plain
 * and IPA segments and hands them to padTokenIds() for the fixed-length window. Tokenizers are
 * built on demand and kept in a map; the mutex covers lookup and loading, not the tokenizing that
 * follows. padTokenIds() uses neither the map nor the folder, so ready-made ids can be padded
 * without any tokenizer files.
 */
#include "audio/tts/magpie/MagpieTokenizer.hpp"

#include <algorithm>
#include <utility>

#include "audio/tts/magpie/MagpieCharTokenizer.hpp"
#include "audio/tts/magpie/MagpieError.hpp"
#include "audio/tts/magpie/MagpieIpaOverride.hpp"
#include "audio/tts/magpie/MagpieMandarinTokenizer.hpp"
#include "audio/tts/magpie/MagpiePhonemeTokenizer.hpp"

namespace corvandeli {

MagpieTokenizer::MagpieTokenizer(std::filesystem::path tokenizerDirectory, int32_t eosId)
    : logger_("MagpieTokenizer"), tokenizerDirectory_(std::move(tokenizerDirectory)), eosId_(eosId) {}

std::shared_ptr<const MagpieLanguageTokenizer> MagpieTokenizer::loadTokenizer(MagpieLanguage language) const {
    switch (MagpieLanguageTokenizer::kind(language)) {
    case MagpieLanguageTokenizer::Kind::character:
        return std::make_shared<const MagpieCharTokenizer>(language, tokenizerDirectory_);
    case MagpieLanguageTokenizer::Kind::mandarin:
        return std::make_shared<const MagpieMandarinTokenizer>(tokenizerDirectory_);
    case MagpieLanguageTokenizer::Kind::phoneme:
        break;
    }
    return std::make_shared<const MagpiePhonemeTokenizer>(language, tokenizerDirectory_);
}

std::shared_ptr<const MagpieLanguageTokenizer> MagpieTokenizer::tokenizer(MagpieLanguage language) {
    // Held during the load as well, so two first calls for one language cannot both build it;
    // calls for other languages wait meanwhile.
    std::scoped_lock lock(mutex_);
    if (const auto it = cache_.find(language); it != cache_.end()) return it->second;
    // If this throws, nothing has been put in the map, which is what lets the next call try again.
    auto loaded = loadTokenizer(language);
    cache_.emplace(language, loaded);
    return loaded;
}

MagpieTokenizedText MagpieTokenizer::tokenize(std::string_view text, MagpieLanguage language,
                                              const MagpieSynthesisOptions& options) {
    const auto languageTokenizer = tokenizer(language);
    std::vector<int32_t> ids;
    if (options.allowIpaOverride) {
        for (const auto& segment : MagpieIpaOverride::parse(text)) {
            // Each segment is tokenized on its own and appended in text order.
            const auto part =
                std::holds_alternative<MagpieIpaOverride::TextSegment>(segment)
                    ? languageTokenizer->tokenize(std::get<MagpieIpaOverride::TextSegment>(segment).text)
                    : languageTokenizer->tokenizeIpa(std::get<MagpieIpaOverride::IpaSegment>(segment).tokens);
            ids.insert(ids.end(), part.begin(), part.end());
        }
    } else {
        ids = languageTokenizer->tokenize(text);
    }
    return padTokenIds(std::move(ids));
}

MagpieTokenizedText MagpieTokenizer::padTokenIds(std::vector<int32_t> ids) const {
    // Only the last id is compared, so an end-of-text id further forward stays and another is
    // added. Empty input becomes that single id.
    if (ids.empty() || ids.back() != eosId_) ids.push_back(eosId_);
    const auto count = static_cast<int64_t>(ids.size());
    // Counted after the append: 255 ordinary ids fit, 256 make 257 and throw. The copy below
    // relies on this check to stay inside the window.
    if (count > windowLength) throw MagpieError::textTooLong(count, windowLength);
    MagpieTokenizedText window;
    window.paddedIds.assign(static_cast<std::size_t>(windowLength), 0);
    std::copy(ids.begin(), ids.end(), window.paddedIds.begin());
    window.mask.assign(static_cast<std::size_t>(windowLength), 0.0f);
    std::fill_n(window.mask.begin(), count, 1.0f);
    window.realLength = count;
    return window;
}

} // namespace corvandeli
