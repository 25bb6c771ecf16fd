/*
 * Turns written text into phoneme tokens and predicts how many tokens a text will take.
 * estimateTokenCount drives the path: it cuts the text into atoms, normalizes each word, tries the
 * custom lexicon and then hands the word to resolveWordPhonemes. That function walks a fixed
 * cascade of lexicons, stem rules, model, number words and letter names, and the first stage with
 * an answer wins, so the order of the stages is part of the result. Tokens are checked against the
 * request's vocabulary before they are returned or counted. No state is kept between calls apart
 * from constant tables built on first use.
 */
#include "audio/tts/kokoro/KokoroWordPhonemizer.hpp"

#include <algorithm>
#include <unordered_map>

#include "audio/tts/g2p/G2PModel.hpp"
#include "audio/tts/g2p/SayAsInterpreter.hpp"
#include "audio/tts/g2p/TtsVerbalization.hpp"
#include "platform/text/CharacterProperties.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/Transforms.hpp"
#include "platform/text/UnicodeProperties.hpp"
#include "platform/text/Utf8.hpp"

namespace corvandeli {

// The lambdas reach for the two models when they are called, not when this object is built, so
// binding it as the default in PhonemizerInputs starts no model. That struct keeps a reference,
// which stays valid because the object is a function-local static.
const KokoroG2P& KokoroG2P::shared() {
    static const KokoroG2P models{[](std::string_view word) { return G2PModel::shared().phonemize(word); },
                                  [](std::string_view word, MultilingualG2PLanguage language) {
                                      return MultilingualG2PModel::shared().phonemize(word, language);
                                  }};
    return models;
}

namespace KokoroChunker {

namespace {

namespace text = platform::text;
using Tokens = std::vector<std::string>;

// Compares the whole character, so an apostrophe followed by a combining mark does not match.
bool isApostrophe(std::string_view character) {
    static constexpr std::string_view apostrophes[] = {"\u0027", "\u2019", "\u02BC",
                                                       "\u201B", "\u2035", "\u2032"};
    return std::find(std::begin(apostrophes), std::end(apostrophes), character) != std::end(apostrophes);
}

// Order and duplicates survive; unknown tokens vanish silently, so a non-empty input can come back
// empty. Callers test for that.
Tokens keepKnown(const Tokens& tokens, const PhonemeSet& vocabulary) {
    Tokens out;
    for (const auto& t : tokens)
        if (vocabulary.contains(t)) out.push_back(t);
    return out;
}

// The pointer refers into the lexicon itself, so it must not be used after the lexicon changes or
// goes away. Null means no entry, which differs from an entry with an empty list.
const Tokens* lookup(const PhonemeLexicon& lexicon, std::string_view word) {
    const auto it = lexicon.find(std::string(word));
    return it == lexicon.end() ? nullptr : &it->second;
}

// The first scalar of a token, as text ("ɾ" of "ɾ", "ə" of "əl").
std::u32string_view firstOf(const std::string& token, std::u32string& storage) {
    // The returned view points into `storage`, so the caller must keep that string alive and
    // unchanged while it reads the view. An empty token gives an empty view.
    storage = text::unicodeScalars(token);
    return std::u32string_view(storage).substr(0, 1);
}

// Judges a token by its first scalar alone: "əl" counts as "ə". The match is case-sensitive, which
// matters because kFlapVowels holds capitals such as "A" beside small letters.
bool beginsWithOneOf(const std::string& token, std::u32string_view set) {
    std::u32string storage;
    const auto first = firstOf(token, storage);
    return !first.empty() && set.find(first[0]) != std::u32string_view::npos;
}

constexpr std::u32string_view kFlapVowels = U"AIOWYiuæɑəɛɪɹʊʌ";
constexpr std::u32string_view kDoublingConsonants = U"bcdgklmnprstvxz";

// The stem's last sound picks the ending: "k æ t" gains "s", "b ɑ k s" gains "ᵻ z", and "s ɪ t i"
// gains "z". An empty list is returned unchanged, so a stem without sounds never turns into a bare
// ending.
Tokens appendPluralSuffix(Tokens tokens) {
    if (tokens.empty() || tokens.back().empty()) return tokens;
    if (beginsWithOneOf(tokens.back(), U"ptkfθ"))
        tokens.push_back("s");
    else if (beginsWithOneOf(tokens.back(), U"szʃʒʧʤ"))
        tokens.insert(tokens.end(), {"ᵻ", "z"});
    else
        tokens.push_back("z");
    return tokens;
}

// Looks at the token before the last one, because callers ask this when the last token is the "t"
// that may become a flap. A lone "t" has nothing before it and gives false.
bool previousIsFlapVowel(const Tokens& tokens) {
    return tokens.size() >= 2 && beginsWithOneOf(tokens[tokens.size() - 2], kFlapVowels);
}

Tokens appendPastTenseSuffix(Tokens tokens) {
    if (tokens.empty() || tokens.back().empty()) return tokens;
    // This refers into `tokens`, and growing the vector can invalidate it. Each branch therefore
    // finishes its tests on `last` before it inserts anything.
    const std::string& last = tokens.back();
    if (beginsWithOneOf(last, U"pkfθʃsʧ")) {
        tokens.push_back("t");
    } else if (beginsWithOneOf(last, U"d")) {
        tokens.insert(tokens.end(), {"ᵻ", "d"});
    } else if (beginsWithOneOf(last, U"t")) {
        // Between a flap vowel and the ending, "t" becomes "ɾ": "w A t" turns into "w A ɾ ᵻ d".
        // After another sound it stays, so "w ɑ n t" turns into "w ɑ n t ᵻ d".
        if (previousIsFlapVowel(tokens)) {
            tokens.back() = "ɾ";
            tokens.insert(tokens.end(), {"ᵻ", "d"});
        } else {
            tokens.insert(tokens.end(), {"ᵻ", "d"});
        }
    } else {
        tokens.push_back("d");
    }
    return tokens;
}

// Shares the flap rule with the past tense: "w A t" becomes "w A ɾ ɪ ŋ", while "r ʌ n" just gains
// "ɪ ŋ".
Tokens appendProgressiveSuffix(Tokens tokens) {
    if (tokens.empty() || tokens.back().empty()) return tokens;
    if (beginsWithOneOf(tokens.back(), U"t") && previousIsFlapVowel(tokens)) {
        tokens.back() = "ɾ";
        tokens.insert(tokens.end(), {"ɪ", "ŋ"});
    } else {
        tokens.insert(tokens.end(), {"ɪ", "ŋ"});
    }
    return tokens;
}

// Character counts matter below ("more than 4 characters"), not bytes.
int64_t length(std::string_view word) {
    return text::characterCount(word);
}

// Filters before adding the suffix, so the ending is chosen from the last sound that will really
// be spoken. A stem with no known token yields nothing, which lets the cascade move on instead of
// leaving a word made of its ending.
std::optional<Tokens> fromStem(const PhonemeLexicon& lower, const std::string& stem,
                               const PhonemeSet& vocabulary, Tokens (*suffix)(Tokens)) {
    const Tokens* entry = lookup(lower, stem);
    if (entry == nullptr) return std::nullopt;
    Tokens known = keepKnown(*entry, vocabulary);
    if (known.empty()) return std::nullopt;
    return suffix(std::move(known));
}

// Candidate stems are tried from the lightest cut to the heaviest, and the first one in the
// lexicon decides. "boxes" tries "boxe", then "box"; "cities" tries "citie", then "city";
// "dress's" tries "dress'", then "dress". "glass" produces no candidate, so it cannot become the
// plural of "glas". Cutting by bytes is sound here because the removed endings are ASCII.
std::optional<Tokens> pluralStemPhonemes(std::string_view word, const PhonemeLexicon& lower,
                                         const PhonemeSet& vocabulary) {
    const int64_t n = length(word);
    if (n <= 2 || !word.ends_with("s")) return std::nullopt;
    const std::string w(word);
    std::vector<std::string> stems;
    if (!word.ends_with("ss")) stems.push_back(w.substr(0, w.size() - 1));
    if (word.ends_with("'s") || (n > 4 && word.ends_with("es") && !word.ends_with("ies")))
        stems.push_back(w.substr(0, w.size() - 2));
    if (n > 4 && word.ends_with("ies")) stems.push_back(w.substr(0, w.size() - 3) + "y");
    for (const auto& stem : stems)
        if (lookup(lower, stem) != nullptr) return fromStem(lower, stem, vocabulary, appendPluralSuffix);
    return std::nullopt;
}

std::optional<Tokens> pastTenseStemPhonemes(std::string_view word, const PhonemeLexicon& lower,
                                            const PhonemeSet& vocabulary) {
    if (length(word) <= 4 || !word.ends_with("ed")) return std::nullopt;
    const std::string w(word);
    // Dropping just the "d" comes first, for stems that already end in "e". It also runs before
    // the "eed" check, so "agreed" can still find "agree", while "speed" is stopped before "spe"
    // is tried.
    if (const std::string stem = w.substr(0, w.size() - 1); lookup(lower, stem) != nullptr)
        return fromStem(lower, stem, vocabulary, appendPastTenseSuffix);
    if (word.ends_with("eed")) return std::nullopt;
    if (const std::string stem = w.substr(0, w.size() - 2); lookup(lower, stem) != nullptr)
        return fromStem(lower, stem, vocabulary, appendPastTenseSuffix);
    return std::nullopt;
}

// Tries the bare stem, then the stem with "e", then the stem without its doubled last letter.
// "making" fails on "mak" and finds "make"; "running" fails on "runn" and "runne" and finds "run".
std::optional<Tokens> progressiveStemPhonemes(std::string_view word, const PhonemeLexicon& lower,
                                              const PhonemeSet& vocabulary) {
    const int64_t n = length(word);
    if (n <= 4 || !word.ends_with("ing")) return std::nullopt;
    const std::string stem(word.substr(0, word.size() - 3));
    // Five-character words skip the bare stem, since two letters are too weak a match: "using"
    // would otherwise be read as "us" plus the ending. They still get the "e" form, here "use".
    if (n > 5 && lookup(lower, stem) != nullptr)
        return fromStem(lower, stem, vocabulary, appendProgressiveSuffix);
    if (lookup(lower, stem + "e") != nullptr)
        return fromStem(lower, stem + "e", vocabulary, appendProgressiveSuffix);
    if (n < 6) return std::nullopt;
    const std::u32string scalars = text::unicodeScalars(stem);
    if (scalars.size() >= 2) {
        const char32_t last = scalars[scalars.size() - 1];
        const char32_t before = scalars[scalars.size() - 2];
        // "ck" is treated like a doubled letter because a final "c" gains a "k" before "ing":
        // "panicking" leaves "panick", which shortens to "panic".
        if ((last == before && kDoublingConsonants.find(last) != std::u32string_view::npos) ||
            (before == U'c' && last == U'k')) {
            const std::string shorter =
                text::utf8FromScalars(std::u32string_view(scalars).substr(0, scalars.size() - 1));
            if (lookup(lower, shorter) != nullptr)
                return fromStem(lower, shorter, vocabulary, appendProgressiveSuffix);
        }
    }
    return std::nullopt;
}

const std::unordered_map<std::string, Tokens>& letterNamePhonemes() {
    static const std::unordered_map<std::string, Tokens> table = {{"a", {"e", "ɪ"}},
                                                                  {"b", {"b", "i"}},
                                                                  {"c", {"s", "i"}},
                                                                  {"d", {"d", "i"}},
                                                                  {"e", {"i"}},
                                                                  {"f", {"ɛ", "f"}},
                                                                  {"g", {"ʤ", "i"}},
                                                                  {"h", {"e", "ɪ", "ʧ"}},
                                                                  {"i", {"a", "ɪ"}},
                                                                  {"j", {"ʤ", "e"}},
                                                                  {"k", {"k", "e"}},
                                                                  {"l", {"ɛ", "l"}},
                                                                  {"m", {"ɛ", "m"}},
                                                                  {"n", {"ɛ", "n"}},
                                                                  {"o", {"o"}},
                                                                  {"p", {"p", "i"}},
                                                                  {"q", {"k", "j", "u"}},
                                                                  {"r", {"ɑ", "r"}},
                                                                  {"s", {"ɛ", "s"}},
                                                                  {"t", {"t", "i"}},
                                                                  {"u", {"j", "u"}},
                                                                  {"v", {"v", "i"}},
                                                                  {"w", {"d", "ʌ", "b", "əl", "j", "u"}},
                                                                  {"x", {"ɛ", "k", "s"}},
                                                                  {"y", {"w", "a", "ɪ"}},
                                                                  {"z", {"z", "i"}}};
    return table;
}

// Matches single lower-case letters, so the word must already be normalized. The name is filtered
// sound by sound: if the vocabulary lacks "ʤ", "g" is left with just "i".
Tokens letterName(std::string_view word, const PhonemeSet& vocabulary) {
    const auto& table = letterNamePhonemes();
    const auto it = table.find(std::string(word));
    return it == table.end() ? Tokens{} : keepKnown(it->second, vocabulary);
}

// The model stage: English through the English model (kept to the vocabulary), any other
// language through the multilingual one (mapped onto it).
std::optional<Tokens> modelPhonemes(std::string_view word, const PhonemizerInputs& in) {
    if (!in.language) {
        // Calling an empty std::function throws, so an unset model is treated as one that has no
        // answer.
        if (!in.g2p.english) return std::nullopt;
        auto result = in.g2p.english(word);
        if (!result) return std::nullopt;
        // Filtering can leave a present but empty list, which is why callers check both the
        // optional and its contents.
        return keepKnown(*result, in.vocabulary);
    }
    if (!in.g2p.multilingual) return std::nullopt;
    auto result = in.g2p.multilingual(word, *in.language);
    if (!result) return std::nullopt;
    return mapTokensToVocabulary(*result, in.vocabulary);
}

// All or nothing: one word without tokens discards the whole number, so a number is never read
// with a part left out. "42" becomes the tokens of "forty", a " " token and the tokens of "two".
std::optional<Tokens> numberWordPhonemes(std::string_view word, const PhonemizerInputs& in) {
    const auto numberWords = spellOutNumberWords(word);
    if (!numberWords) return std::nullopt;
    Tokens out;
    for (const auto& w : *numberWords) {
        Tokens tokens;
        if (const Tokens* entry = lookup(in.lowerLexicon, w)) {
            tokens = keepKnown(*entry, in.vocabulary);
            // An entry with no known token ends the attempt here, matching the rule for direct
            // lexicon hits in resolveWordPhonemes; the model is not asked.
            if (tokens.empty()) return std::nullopt;
        }
        if (tokens.empty())
            if (auto model = modelPhonemes(w, in); model && !model->empty()) tokens = std::move(*model);
        if (tokens.empty()) tokens = letterName(w, in.vocabulary);
        if (tokens.empty()) return std::nullopt;
        if (!out.empty()) out.push_back(" ");
        out.insert(out.end(), tokens.begin(), tokens.end());
    }
    return out;
}

} // namespace

bool isWordCharacter(std::string_view character) {
    const auto scalars = text::unicodeScalars(character);
    if (scalars.empty()) return false;
    // The first scalar settles letters and numbers, so a letter with combining marks stays in its
    // word. Emoji are searched for across every scalar of the character.
    if (text::isLetter(scalars[0]) || text::isNumber(scalars[0])) return true;
    if (isApostrophe(character)) return true;
    return std::any_of(scalars.begin(), scalars.end(),
                       [](char32_t s) { return text::isEmoji(s) || text::isEmojiPresentation(s); });
}

std::vector<AtomToken> tokenizeAtoms(std::string_view input) {
    std::vector<AtomToken> atoms;
    std::string buffer;
    // Ends the current word, if there is one. A moved-from string has an unspecified value, so the
    // buffer is cleared explicitly before the next word.
    auto close = [&] {
        if (buffer.empty()) return;
        atoms.push_back({std::move(buffer), AtomKind::word});
        buffer.clear();
    };
    for (const auto& character : text::characters(input)) {
        if (text::isWhiteSpaceCharacter(character)) {
            close();
        } else if (isWordCharacter(character)) {
            // Writing a single apostrophe form lets the "'s" test and the lexicon keys match
            // however the text was typed.
            buffer += isApostrophe(character) ? std::string("'") : character;
        } else {
            close();
            atoms.push_back({character, AtomKind::punctuation});
        }
    }
    // A text that ends inside a word has no separator to close it.
    close();
    return atoms;
}

// Expects apostrophes already unified by tokenizeAtoms; a raw U+2019 is dropped, so "it’s" would
// become "its". An emoji atom comes out empty.
std::string normalizedWord(std::string_view word) {
    std::string out;
    for (const char32_t s : text::unicodeScalars(text::lowercased(word)))
        if (text::isLetter(s) || text::isMark(s) ||
            text::generalCategory(s) == text::GeneralCategory::decimalNumber || s == U'\'')
            text::appendUtf8(out, s);
    return out;
}

std::optional<std::vector<std::string>> spellOutNumberWords(std::string_view word) {
    // Needed because the digit loop below would accept an empty word.
    if (word.empty()) return std::nullopt;
    for (const char32_t s : text::unicodeScalars(word))
        if (text::generalCategory(s) != text::GeneralCategory::decimalNumber) return std::nullopt;
    const auto value = TtsVerbalization::parseInt64(word);
    if (!value || *value < 0) return std::nullopt;
    const auto spelled = englishSpellOutFormatter(*value);
    if (!spelled) return std::nullopt;
    std::vector<std::string> pieces;
    std::string current;
    for (const char32_t s : text::unicodeScalars(text::lowercased(*spelled))) {
        // Splitting on the hyphen as well turns "forty-two" into two words that can each be looked
        // up. The empty check keeps neighbouring separators from producing empty pieces.
        if (text::hasWhiteSpaceProperty(s) || s == U'-') {
            if (!current.empty()) pieces.push_back(std::move(current));
            current.clear();
        } else {
            text::appendUtf8(current, s);
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    if (pieces.empty()) return std::nullopt;
    return pieces;
}

std::optional<std::vector<std::string>> resolveWordPhonemes(std::string_view word,
                                                            std::string_view normalized,
                                                            const PhonemizerInputs& in,
                                                            std::set<std::string>& missingWords) {
    auto missing = [&]() -> std::optional<Tokens> {
        missingWords.insert(std::string(normalized));
        return std::nullopt;
    };
    // Lexicon stages: a list found here decides, even when nothing of it is in the vocabulary.
    std::optional<Tokens> lexical;
    // The written form goes first, so "US" can have an entry of its own while "us" falls through
    // to the lower-case lexicon. Stem rules come after the direct lookups, so an irregular or
    // listed form beats a derived one.
    if (const Tokens* entry = lookup(in.caseSensitiveLexicon, word))
        lexical = *entry;
    else if (const Tokens* normalEntry = lookup(in.caseSensitiveLexicon, normalized))
        lexical = *normalEntry;
    else if (const Tokens* lowerEntry = lookup(in.lowerLexicon, normalized))
        lexical = *lowerEntry;
    else if (auto plural = pluralStemPhonemes(normalized, in.lowerLexicon, in.vocabulary))
        lexical = std::move(plural);
    else if (auto past = pastTenseStemPhonemes(normalized, in.lowerLexicon, in.vocabulary))
        lexical = std::move(past);
    else if (auto progressive = progressiveStemPhonemes(normalized, in.lowerLexicon, in.vocabulary))
        lexical = std::move(progressive);
    if (lexical) {
        // Direct entries arrive here unfiltered, and stem results carry suffix tokens that have
        // not been checked yet.
        Tokens known = keepKnown(*lexical, in.vocabulary);
        if (known.empty()) return missing();
        return known;
    }

    Tokens found;
    // The model is asked before digits are spelled out, so a model that answers "42" itself takes
    // precedence over the number words.
    if (auto model = modelPhonemes(normalized, in); model && !model->empty()) found = std::move(*model);
    if (found.empty())
        if (auto numbers = numberWordPhonemes(normalized, in)) found = std::move(*numbers);
    if (found.empty()) found = letterName(normalized, in.vocabulary);
    // Removes the " " between number words when the vocabulary has no such token.
    found = keepKnown(found, in.vocabulary);
    if (found.empty()) return missing();
    return found;
}

// Counts one extra token for the space between two words. "hello, world" with 4 and 5 tokens gives
// 4 + 1 + 5, the 1 being the comma; "hello world" gives the same sum, the 1 being the space.
int64_t estimateTokenCount(std::string_view input, const PhonemizerInputs& in, int64_t limit) {
    int64_t count = 0;
    bool previousWasWord = false;
    std::set<std::string> missing;
    for (const auto& atom : tokenizeAtoms(input)) {
        if (atom.kind == AtomKind::punctuation) {
            // Skipping leaves previousWasWord alone, so words on both sides of an unknown mark
            // still get their space counted.
            if (!in.vocabulary.contains(atom.text)) continue;
            ++count;
            previousWasWord = false;
        } else {
            const std::string normalized = normalizedWord(atom.text);
            if (normalized.empty()) continue;
            Tokens tokens;
            // The custom lexicon sees the word as written, not normalized. If none of its tokens
            // are known, the normal cascade takes over.
            if (in.customLexicon != nullptr)
                if (auto custom = in.customLexicon->phonemes(atom.text))
                    tokens = keepKnown(*custom, in.vocabulary);
            if (tokens.empty())
                if (auto resolved = resolveWordPhonemes(atom.text, normalized, in, missing))
                    tokens = std::move(*resolved);
            if (tokens.empty()) continue;
            count += static_cast<int64_t>(tokens.size()) + (previousWasWord ? 1 : 0);
            previousWasWord = true;
        }
        // Checked after a whole atom is added, so the result can exceed the limit by several
        // tokens. Reaching the limit exactly does not stop the loop.
        if (count > limit) return count;
    }
    return count;
}

} // namespace KokoroChunker
} // namespace corvandeli
