/*
 * Adds Whisper's special tokens and word splitting to a general tokenizer. splitToWordTokens looks
 * at the dominant script of the plain text: Chinese, Japanese, Thai, Lao and Myanmar are split
 * into the smallest runs of tokens that decode to whole characters, other text into words at
 * spaces. The second split joins the pieces of the first, so both rest on splitTokensOnUnicode. In
 * the results, words and wordTokens stay parallel, entry for entry.
 */
#include "speech/stages/WhisperTokenizer.hpp"

#include "speech/config/Constants.hpp"

#include "platform/text/Characters.hpp"
#include "platform/text/UnicodeProperties.hpp"
#include "platform/text/Utf8.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace velonskrit {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD

// A token missing from the vocabulary gets a fixed fallback id, so each field holds a value.
// endToken and specialTokenBegin come from the same lookup, which makes the end token the lowest
// id treated as special when splitting.
SpecialTokens lookUpSpecialTokens(const platform::tokenizers::Tokenizer& tokenizer) {
    const auto id = [&](std::string_view text, int64_t fallback) {
        return tokenizer.convertTokenToId(text).value_or(fallback);
    };
    return SpecialTokens{
        .endToken = id("<|endoftext|>", 50257),
        .englishToken = id("<|en|>", 50259),
        .noSpeechToken = id("<|nospeech|>", 50362),
        .noTimestampsToken = id("<|notimestamps|>", 50363),
        .specialTokenBegin = id("<|endoftext|>", 50257),
        .startOfPreviousToken = id("<|startofprev|>", 50361),
        .startOfTranscriptToken = id("<|startoftranscript|>", 50258),
        .timeTokenBegin = id("<|0.00|>", 50364),
        .transcribeToken = id("<|transcribe|>", 50359),
        .translateToken = id("<|translate|>", 50358),
        .whitespaceToken = id(" ", 220),
    };
}

std::string_view trimSpacesAndTabs(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool isLonePunctuation(std::string_view text) {
    const auto scalars = platform::text::unicodeScalars(trimSpacesAndTabs(text));
    return scalars.size() == 1 && platform::text::isPunctuation(scalars[0]);
}

// The values index the count array in dominantUnspacedLanguage, whose size of 6 must follow a
// change here.
enum class Script { han, kana, thai, lao, myanmar, other };

Script scriptOf(char32_t c) {
    if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) || (c >= 0xFF66 && c <= 0xFF9F)) {
        return Script::kana;
    }
    if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF) ||
        (c >= 0x20000 && c <= 0x3134F)) {
        return Script::han;
    }
    if (c >= 0x0E00 && c <= 0x0E7F) return Script::thai;
    if (c >= 0x0E80 && c <= 0x0EFF) return Script::lao;
    if ((c >= 0x1000 && c <= 0x109F) || (c >= 0xA9E0 && c <= 0xA9FF) || (c >= 0xAA60 && c <= 0xAA7F)) {
        return Script::myanmar;
    }
    return Script::other;
}

} // namespace

// The three characters are taken as a set, stripped from both ends but not from inside: "<|en|>"
// becomes "en", and a text of nothing else becomes empty.
std::string trimmingSpecialTokenCharacters(std::string_view text) {
    const auto first = text.find_first_not_of("<|>");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of("<|>");
    return std::string(text.substr(first, last - first + 1));
}

// Counts letters per script and names a language only when one group leads alone. "東京へ" has two
// Han and one kana, so Japanese gets 3 and Chinese 0; two Han next to two Latin letters are a tie
// and give nothing.
std::optional<std::string> dominantUnspacedLanguage(std::string_view text) {
    std::array<int64_t, 6> counts{};
    for (const char32_t c : platform::text::unicodeScalars(text)) {
        // Marks count too, since Thai, Lao and Myanmar write many vowels and tones as combining
        // marks; digits, spaces and punctuation say nothing about the language.
        if (!platform::text::isLetter(c) && !platform::text::isMark(c)) continue;
        ++counts[static_cast<size_t>(scriptOf(c))];
    }
    const auto at = [&](Script s) { return counts[static_cast<size_t>(s)]; };
    // Japanese mixes kanji with kana: any kana makes the Han letters count as Japanese.
    const int64_t japanese = at(Script::kana) > 0 ? at(Script::kana) + at(Script::han) : 0;
    const int64_t chinese = at(Script::kana) > 0 ? 0 : at(Script::han);
    const std::array<std::pair<const char*, int64_t>, 6> groups{{{"ja", japanese},
                                                                 {"zh", chinese},
                                                                 {"th", at(Script::thai)},
                                                                 {"lo", at(Script::lao)},
                                                                 {"my", at(Script::myanmar)},
                                                                 {nullptr, at(Script::other)}}};
    const auto best = std::max_element(groups.begin(), groups.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    // A null name is the group of other scripts and must be turned away before the std::string
    // below, which may not be built from a null pointer.
    if (best->second == 0 || best->first == nullptr) return std::nullopt;
    const bool tied = std::count_if(groups.begin(), groups.end(),
                                    [&](const auto& g) { return g.second == best->second; }) > 1;
    if (tied) return std::nullopt;
    return std::string(best->first);
}

// The lookup reads the member because the parameter has been moved from by then. Members are
// initialised in the order of their declaration, so tokenizer_ has to be declared before
// specialTokens_.
WhisperTokenizerWrapper::WhisperTokenizerWrapper(platform::tokenizers::Tokenizer tokenizer,
                                                 std::optional<std::filesystem::path> tokenizerFolder)
    : tokenizer_(std::move(tokenizer)), tokenizerFolder_(std::move(tokenizerFolder)),
      specialTokens_(lookUpSpecialTokens(tokenizer_)) {
    for (const auto& entry : Constants::languages()) {
        const auto id = tokenizer_.convertTokenToId("<|" + entry.second + "|>");
        if (id && *id > specialTokens_.specialTokenBegin) allLanguageTokens_.insert(*id);
    }
}

std::vector<int64_t> WhisperTokenizerWrapper::encode(std::string_view text) const {
    return tokenizer_.encode(text);
}

std::string WhisperTokenizerWrapper::decode(std::span<const int64_t> tokens) const {
    return tokenizer_.decode(tokens, false);
}

std::optional<int64_t> WhisperTokenizerWrapper::convertTokenToId(std::string_view token) const {
    return tokenizer_.convertTokenToId(token);
}

std::optional<std::string> WhisperTokenizerWrapper::convertIdToToken(int64_t id) const {
    return tokenizer_.convertIdToToken(id);
}

WordTokens WhisperTokenizerWrapper::splitToWordTokens(std::span<const int64_t> tokenIds) const {
    // The script is judged without special tokens, because the letters in a text such as "<|en|>"
    // would count as Latin; the split itself gets the full list.
    std::vector<int64_t> textTokens;
    for (const int64_t token : tokenIds) {
        if (token < specialTokens_.specialTokenBegin) textTokens.push_back(token);
    }
    static constexpr std::array<std::string_view, 6> unspaced{"zh", "ja", "th", "lo", "my", "yue"};
    const auto language = dominantUnspacedLanguage(decode(textTokens));
    if (language && std::find(unspaced.begin(), unspaced.end(), *language) != unspaced.end()) {
        return splitTokensOnUnicode(tokenIds);
    }
    return splitTokensOnSpaces(tokenIds);
}

// A token can end in the middle of a UTF-8 character, which then decodes to U+FFFD, so a piece
// grows until its text is whole. With a character spread over two tokens, the first stays open and
// the second closes it, giving one word with two ids.
WordTokens WhisperTokenizerWrapper::splitTokensOnUnicode(std::span<const int64_t> tokens) const {
    WordTokens result;
    if (tokens.empty()) return result;
    const auto fullCharacters = platform::text::characters(decode(tokens));
    int64_t offset = 0;
    std::vector<int64_t> piece;
    for (const int64_t token : tokens) {
        piece.push_back(token);
        std::string text = decode(piece);
        const auto pieceCharacters = platform::text::characters(text);
        const auto replacement =
            std::find_if(pieceCharacters.begin(), pieceCharacters.end(),
                         [](const auto& c) { return c.find(kReplacement) != std::string::npos; });
        bool closed = replacement == pieceCharacters.end();
        if (!closed) {
            // A U+FFFD that the whole text also has at this place is real text, not a cut character.
            const int64_t position = offset + (replacement - pieceCharacters.begin());
            closed = position < std::ssize(fullCharacters) &&
                     fullCharacters[static_cast<size_t>(position)].find(kReplacement) != std::string::npos;
        }
        if (closed) {
            // offset is the character position in the full text where the open piece begins, so it
            // moves only when a piece closes. With offset 4, a U+FFFD at index 1 of the piece is
            // looked up at position 5.
            offset += std::ssize(pieceCharacters);
            result.words.push_back(std::move(text));
            result.wordTokens.push_back(std::move(piece));
            piece.clear();
        }
    }
    return result;
}

// The pieces " he", "llo", ",", " wor" and "ld" become the words " hello", "," and " world".
WordTokens WhisperTokenizerWrapper::splitTokensOnSpaces(std::span<const int64_t> tokens) const {
    WordTokens pieces = splitTokensOnUnicode(tokens);
    WordTokens result;
    for (size_t i = 0; i < pieces.words.size(); ++i) {
        auto& text = pieces.words[i];
        auto& ids = pieces.wordTokens[i];
        const bool special = ids.front() >= specialTokens_.specialTokenBegin;
        const bool startsWithSpace = !text.empty() && text.front() == ' ';
        // The check for an empty result lets a first piece without a space open a word, and keeps
        // back() below from being called on an empty list.
        if (special || startsWithSpace || isLonePunctuation(text) || result.words.empty()) {
            result.words.push_back(std::move(text));
            result.wordTokens.push_back(std::move(ids));
        } else {
            result.words.back() += text;
            auto& last = result.wordTokens.back();
            last.insert(last.end(), ids.begin(), ids.end());
        }
    }
    return result;
}

} // namespace velonskrit
