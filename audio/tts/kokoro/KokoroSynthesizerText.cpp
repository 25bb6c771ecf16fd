/*
 * Prepares text and pronunciation data ahead of synthesis. Raw input is trimmed, stripped of
 * brackets, collapsed to single spaces and tested for something to speak, and each stage that
 * leaves nothing throws its own message. The lexicon step is separate and fetches the phoneme
 * vocabulary first, because the cache load takes its tokens.
 */
#include "audio/tts/kokoro/KokoroSynthesizerText.hpp"

#include "audio/tts/kokoro/KokoroLexiconCache.hpp"
#include "audio/tts/kokoro/KokoroVocabulary.hpp"
#include "audio/tts/kokoro/TTSError.hpp"
#include "audio/tts/kokoro/TtsConstants.hpp"
#include "platform/text/CharacterProperties.hpp"
#include "platform/text/CharacterSet.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/RegularExpression.hpp"

#include <algorithm>

namespace corvandeli::KokoroSynthesizer {

namespace {

std::string trimmed(std::string_view s) {
    return platform::text::trimmingCharacters(s, platform::text::CharacterSet::whitespacesAndNewlines());
}

} // namespace

std::string removingBrackets(std::string_view text) {
    std::string out;
    for (const auto& c : platform::text::characters(text))
        if (c != "(" && c != ")" && c != "[" && c != "]" && c != "{" && c != "}") out += c;
    return out;
}

std::string sanitizeInput(std::string_view text) {
    const std::string first = trimmed(text);
    if (first.empty()) throw TTSError::processingFailed("Input text is empty");
    static const platform::text::RegularExpression whitespace(R"(\s+)");
    // Brackets go before the white space is collapsed, since removing one can leave two blanks
    // side by side: "a ( b" becomes "a  b" and then "a b". The second trim handles a bracket at
    // either end, as in "( a )".
    std::string cleaned = trimmed(whitespace.replacingMatches(removingBrackets(first), " "));
    // Reached by input such as "( ]", which passes the first check and is empty only now.
    if (cleaned.empty()) throw TTSError::processingFailed("Input text is empty after stripping parentheses");
    // Marks alone are in the vocabulary and would be spoken as pauses and breaths: 120 KB of them
    // made 50 MB of audio saying nothing.
    const auto characters = platform::text::characters(cleaned);
    if (std::none_of(characters.begin(), characters.end(), [](const std::string& c) {
            return platform::text::isLetterCharacter(c) || platform::text::isNumericCharacter(c);
        }))
        throw TTSError::processingFailed("Input text has nothing to speak");
    return cleaned;
}

void loadLexicon() {
    const auto folder = TtsConstants::kokoroDirectory();
    const auto vocabulary = KokoroVocabulary::shared().getVocabulary();
    sharedLexiconCache().ensureLoaded(folder, KokoroVocabulary::tokens(vocabulary));
}

} // namespace corvandeli::KokoroSynthesizer
