/*
 * Cuts a text into chunks within a token limit and gets each chunk ready for the models. The
 * cutting goes from coarse to fine: sentences first, clauses for a sentence that is too long,
 * words for a clause that is too long. Neighbouring pieces are then joined again as far as the
 * limit allows. For each chunk, the synthesizer takes the cleaned text and its end margin from
 * prepareText, turns the encoded ids into rows with embedTokens and gets the frame budget from
 * maxFrames. No state is carried from one call to the next.
 */
#include "audio/tts/pockettts/PocketTtsTextPreparation.hpp"

#include <algorithm>

#include "audio/foundation/common/AppLogger.hpp"
#include "audio/tts/pockettts/PocketTTSError.hpp"
#include "audio/tts/pockettts/PocketTtsConstants.hpp"
#include "platform/text/CharacterProperties.hpp"
#include "platform/text/CharacterSet.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/Transforms.hpp"
#include "platform/text/UnicodeProperties.hpp"
#include "platform/text/Utf8.hpp"

namespace corvandeli::PocketTtsSynthesizer {

namespace {

using platform::text::CharacterSet;

// Uses the synthesizer's own name, so warnings from here appear among its log lines.
const AppLogger& logger() {
    static const AppLogger instance("PocketTtsSynthesizer");
    return instance;
}

std::string trimSpaces(std::string_view text) {
    static const CharacterSet set = CharacterSet::whitespaces();
    return platform::text::trimmingCharacters(text, set);
}

std::string trimSpacesAndNewlines(std::string_view text) {
    static const CharacterSet set = CharacterSet::whitespacesAndNewlines();
    return platform::text::trimmingCharacters(text, set);
}

// Splits at U+0020 only and drops empty pieces, so "a  b" gives two words. A tab or line break
// does not separate words here.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The loop also runs with start equal to the size, where find returns npos and min turns that
    // into the size. The step to end + 1 then passes the end, so an empty text stops after one
    // round.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(' ', start), text.size());
        if (end > start) {
            out.emplace_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return out;
}

// Undoes words() up to the number of blanks: "a  b" comes back as "a b".
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) {
            out += ' ';
        }
        out += part;
    }
    return out;
}

// The last test rules out letters without case, such as Chinese ones, which equal their own
// upper-case form.
bool isUppercaseLetter(std::string_view character) {
    return platform::text::isLetterCharacter(character) &&
           platform::text::uppercased(character) == character &&
           platform::text::lowercased(character) != character;
}

// The sentence being gathered, with what the test of a "." needs kept as characters arrive, so
// that a sentence with many points inside it ("3.1.4.1.5...") is read once, not once per point.
class SentenceBuffer {
public:
    void append(const std::string& character) {
        // A character can span several bytes, so blanks are recorded by byte offset, counted from
        // the size the text has before this character is added.
        for (std::size_t i = 0; i < character.size(); ++i)
            if (character[i] == ' ') spaces_.push_back(text_.size() + i);
        // Leading white space is trimmed scalar by scalar, as trimSpaces does.
        if (start_ == text_.size()) {
            static const CharacterSet blanks = CharacterSet::whitespaces();
            // This runs only while everything gathered so far is white space. The first other
            // scalar stops start_ from moving, so "  Hi" leaves it at 2 until the next clear().
            for (std::size_t i = 0; i < character.size();) {
                const auto decoded = platform::text::detail::decodeUtf8(character, i);
                if (!blanks.contains(decoded.scalar)) break;
                i += static_cast<std::size_t>(decoded.length);
                start_ = text_.size() + i;
            }
        }
        // Appended last, because the offsets above are taken from the old length.
        text_ += character;
    }

    // Whether the "." just appended ends the sentence (`next` is the character after it).
    [[nodiscard]] bool periodEndsSentence(const std::string* next) {
        const std::string_view word = lastWord();
        // No abbreviation is longer than six scalars, nor lower-cases from a longer text.
        if (word.size() <= 24 && sentenceAbbreviations().contains(platform::text::lowercased(word))) {
            // The point in "Dr. Lee" belongs to the abbreviation. The limit of 24 bytes is six
            // scalars at UTF-8's maximum of four bytes each, and it saves lower-casing long words.
            return false;
        }
        if (isSingleCharacter(word) && isUppercaseLetter(word)) {
            return false; // an initial
        }
        // In "3.14" the next character is a digit, so the point does not end the sentence; in
        // "room 5. Then" it is a blank, so it does.
        return next == nullptr || !platform::text::isNumericCharacter(*next); // a decimal point otherwise
    }

    [[nodiscard]] const std::string& text() const noexcept { return text_; }

    // The remembered word start has to go as well: it is an offset into the old text and could
    // match a new word at the same place. The length stored with it is read only after such a
    // match, so it can stay.
    void clear() {
        text_.clear();
        spaces_.clear();
        start_ = 0;
        wordStart_ = std::string::npos;
    }

private:
    // The last word before the final ".", split at blanks (U+0020) after the sentence's leading
    // white space is trimmed; empty when there is none.
    [[nodiscard]] std::string_view lastWord() const {
        // Only valid while the text ends with the point just appended; on an empty text this
        // subtraction would wrap around.
        std::size_t end = text_.size() - 1; // the "."
        std::size_t space = spaces_.size();
        // Steps back over blanks directly before the point, so "Dr ." still finds "Dr".
        while (space > 0 && spaces_[space - 1] + 1 == end) {
            --end;
            --space;
        }
        // The word starts after the last blank or where leading white space ends, whichever comes
        // later. In "Ask Dr." the blank is at 3 and the point at 6, so bytes 4 and 5 are returned.
        const std::size_t from = std::max(space > 0 ? spaces_[space - 1] + 1 : 0, start_);
        if (end <= from) return {};
        return std::string_view(text_).substr(from, end - from);
    }

    // Whether `word` is one character. A longer text starting where a longer one was already
    // found to hold several characters holds several too, so each word is counted at most twice
    // however often it grows.
    [[nodiscard]] bool isSingleCharacter(std::string_view word) {
        // The word must be a view into text_, as its offset there is what identifies it from one
        // call to the next.
        const std::size_t from = static_cast<std::size_t>(word.data() - text_.data());
        // With "3.1.4." the second point finds "3.1" to hold three characters and remembers length
        // 3. At the third point "3.1.4" starts at the same offset and is longer, so it is not
        // counted again.
        if (from == wordStart_ && word.size() >= severalFrom_) return false;
        if (platform::text::characterCount(word) == 1) return true;
        wordStart_ = from;
        severalFrom_ = word.size();
        return false;
    }

    std::string text_;
    std::vector<std::size_t> spaces_; // byte offsets of every U+0020
    std::size_t start_ = 0;           // where the text starts once leading white space is trimmed
    // npos means that no word is remembered, since it cannot equal a real offset.
    std::size_t wordStart_ = std::string::npos;
    // Length in bytes from which a word starting at wordStart_ is known to hold more than one
    // character.
    std::size_t severalFrom_ = 0;
};

// Pieces that are blank after trimming are dropped. The buffer is emptied either way, so the
// caller can go on filling it.
void emitTrimmed(std::string& buffer, std::vector<std::string>& out) {
    std::string trimmed = trimSpaces(buffer);
    if (!trimmed.empty()) {
        out.push_back(std::move(trimmed));
    }
    buffer.clear();
}

} // namespace

// Entries must be lower case and without their point, because periodEndsSentence looks up the
// lower-cased word in front of it. The views stay valid because they refer to string literals.
const std::unordered_set<std::string_view>& sentenceAbbreviations() {
    static const std::unordered_set<std::string_view> set = {
        "dr",  "mr",   "mrs",  "ms",   "prof", "sr",     "jr",   "st",  "vs",  "etc", "inc", "ltd",
        "co",  "corp", "dept", "univ", "govt", "approx", "avg",  "est", "gen", "gov", "hon", "sgt",
        "cpl", "pvt",  "capt", "lt",   "col",  "maj",    "cmdr", "adm", "rev", "sen", "rep"};
    return set;
}

// Encodes the whole text at each call, so the callers that test growing candidates pay for the
// full length each time.
int64_t tokenCount(std::string_view text, const SentencePieceTokenizer& tokenizer) {
    return static_cast<int64_t>(tokenizer.encode(text).size());
}

std::vector<std::string> splitSentences(std::string_view text) {
    const auto characters = platform::text::characters(text);
    std::vector<std::string> out;
    SentenceBuffer buffer;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const std::string& c = characters[i];
        buffer.append(c);
        // These two marks end a sentence whatever surrounds them; only a point needs the context.
        bool ends = c == "!" || c == "?";
        if (c == ".") {
            ends = buffer.periodEndsSentence(i + 1 < characters.size() ? &characters[i + 1] : nullptr);
        }
        if (ends) {
            std::string trimmed = trimSpaces(buffer.text());
            if (!trimmed.empty()) {
                out.push_back(std::move(trimmed));
            }
            buffer.clear();
        }
    }
    // Text after the last end mark is kept as a sentence of its own. "Dr. Lee left. He" gives "Dr.
    // Lee left." and "He".
    std::string rest = trimSpaces(buffer.text());
    if (!rest.empty()) {
        out.push_back(std::move(rest));
    }
    return out;
}

std::vector<std::string> splitClauses(std::string_view sentence) {
    const auto characters = platform::text::characters(sentence);
    std::vector<std::string> out;
    std::string buffer;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const std::string& c = characters[i];
        // The mark is added before the test, so it stays at the end of the clause it closes.
        buffer += c;
        bool ends = c == ";" || c == ":";
        if (c == ",") {
            // A comma between two numeric characters is a thousands separator.
            const bool atEdge = i == 0 || i + 1 == characters.size();
            // The edge test comes first because it keeps i - 1 and i + 1 within the list. "1,000
            // men, then" is cut only at the second comma.
            ends = atEdge || !(platform::text::isNumericCharacter(characters[i - 1]) &&
                               platform::text::isNumericCharacter(characters[i + 1]));
        }
        if (ends) {
            emitTrimmed(buffer, out);
        }
    }
    emitTrimmed(buffer, out);
    return out;
}

std::vector<std::string> chunkWords(std::string_view clause, const SentencePieceTokenizer& tokenizer,
                                    int64_t maxTokens) {
    const auto all = words(clause);
    // A single word is returned as it is, even above the limit, because words are not cut further.
    if (all.size() < 2) {
        return {std::string(clause)};
    }
    std::vector<std::string> out;
    std::vector<std::string> current;
    for (const auto& word : all) {
        std::vector<std::string> candidate = current;
        candidate.push_back(word);
        // The joined text is counted as a whole, since the token counts of separate words need not
        // add up to it. The second condition keeps an overlong first word from pushing an empty
        // piece; that word then forms a piece above the limit.
        if (tokenCount(joined(candidate), tokenizer) > maxTokens && !current.empty()) {
            out.push_back(joined(current));
            current = {word};
        } else {
            current = std::move(candidate);
        }
    }
    if (!current.empty()) {
        out.push_back(joined(current));
    }
    return out;
}

std::vector<std::string> chunkClauses(std::string_view sentence, const SentencePieceTokenizer& tokenizer,
                                      int64_t maxTokens) {
    std::vector<std::string> out;
    std::string current;
    for (const auto& clause : splitClauses(sentence)) {
        const std::string candidate = current.empty() ? clause : current + " " + clause;
        if (tokenCount(candidate, tokenizer) > maxTokens) {
            // What was gathered goes out before the clause that did not fit, which keeps the
            // pieces in text order.
            if (!current.empty()) {
                out.push_back(current);
            }
            if (tokenCount(clause, tokenizer) > maxTokens) {
                for (auto& piece : chunkWords(clause, tokenizer, maxTokens)) {
                    out.push_back(std::move(piece));
                }
                // The last word piece is already in the output, so the next clause starts afresh
                // and does not repeat it.
                current.clear();
            } else {
                current = clause;
            }
        } else {
            current = candidate;
        }
    }
    if (!current.empty()) {
        out.push_back(current);
    }
    // A sentence that gives no clauses is handed back whole, so the caller gets at least one
    // piece.
    if (out.empty()) {
        return {std::string(sentence)};
    }
    return out;
}

std::vector<std::string> chunkText(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                   int64_t maxTokens) {
    std::string t = trimSpacesAndNewlines(text);
    // A text within the limit stays one chunk, however many sentences it has, and keeps its inner
    // line breaks.
    if (tokenCount(t, tokenizer) <= maxTokens) {
        return {t};
    }
    std::vector<std::string> pieces;
    for (auto& sentence : splitSentences(t)) {
        if (tokenCount(sentence, tokenizer) <= maxTokens) {
            pieces.push_back(std::move(sentence));
        } else {
            for (auto& piece : chunkClauses(sentence, tokenizer, maxTokens)) {
                pieces.push_back(std::move(piece));
            }
        }
    }
    // The cut pieces can be very short, so neighbours are joined while they fit. With a limit of
    // 50 and pieces that count 20, 25 and 10 and simply add up, the first two make a chunk of 45
    // and the third starts a new one.
    std::vector<std::string> chunks;
    std::string current;
    for (const auto& piece : pieces) {
        const std::string candidate = current.empty() ? piece : current + " " + piece;
        if (tokenCount(candidate, tokenizer) > maxTokens) {
            if (!current.empty()) {
                chunks.push_back(current);
            }
            // A piece that is above the limit by itself also lands here and becomes a chunk of its
            // own.
            current = piece;
        } else {
            current = candidate;
        }
    }
    if (!current.empty()) {
        chunks.push_back(current);
    }
    if (chunks.empty()) {
        return {t};
    }
    return chunks;
}

// The order of the steps matters: white space is folded before words are counted, and trailing
// marks go before the point is added. From "hello,", a line break and "world:" comes "Hello,
// world." with eight blanks in front, because two words count as short.
std::pair<std::string, int64_t> prepareText(std::string_view chunk) {
    const std::string trimmed = trimSpacesAndNewlines(chunk);
    // Every run of white space (line breaks included) becomes one blank.
    std::string text;
    bool inRun = false;
    for (std::size_t i = 0; i < trimmed.size();) {
        const auto decoded = platform::text::detail::decodeUtf8(trimmed, i);
        if (platform::text::hasWhiteSpaceProperty(decoded.scalar)) {
            if (!inRun) {
                text += ' ';
            }
            // Set for the whole run, so a blank, a tab and a line break in a row leave one blank
            // in the text.
            inRun = true;
        } else {
            text.append(trimmed, i, static_cast<std::size_t>(decoded.length));
            inRun = false;
        }
        i += static_cast<std::size_t>(decoded.length);
    }
    // Trailing clause marks, one at a time from the end. A mark is the text's last character
    // unless the scalar before it joins it (a prepended concatenation mark), which only those two
    // scalars tell: the whole text is not read again for each mark.
    while (!text.empty() && (text.back() == ',' || text.back() == ';' || text.back() == ':')) {
        const std::size_t mark = text.size() - 1;
        std::size_t previous = mark;
        if (previous > 0) {
            --previous;
            // UTF-8 continuation bytes have the form 10xxxxxx, so this walks back to the first
            // byte of the scalar before the mark.
            while (previous > 0 && (static_cast<unsigned char>(text[previous]) & 0xC0U) == 0x80U) {
                --previous;
            }
        }
        // Two characters mean that the mark stands alone and can go. Any other count means it is
        // joined to its neighbour, and removing it would damage that character. A mark that is the
        // whole text skips this test.
        if (previous < mark && platform::text::characterCount(std::string_view(text).substr(previous)) != 2) {
            break;
        }
        text.pop_back();
    }
    // Taking the comma off "Hello ," leaves a blank at the end, which would otherwise stand in
    // front of the added point.
    text = trimSpaces(text);
    if (const auto first = platform::text::characterAt(text, 0);
        first && platform::text::isLetterCharacter(*first)) {
        // The upper-case form may take a different number of bytes, so the rest is cut by the size
        // of the original character.
        text = platform::text::uppercased(*first) + text.substr(first->size());
    }
    // An empty text stays empty instead of turning into a lone point.
    if (!text.empty()) {
        const std::string last = platform::text::suffixCharacters(text, 1);
        if (last != "." && last != "!" && last != "?") {
            text += '.';
        }
    }
    if (static_cast<int64_t>(words(text).size()) >= PocketTtsConstants::shortTextWordLimit) {
        return {text, PocketTtsConstants::framesAfterEos};
    }
    // The padding is added last, as the trimming above would remove it. It does not affect the
    // word count, which skips blanks.
    return {std::string(8, ' ') + text, PocketTtsConstants::shortTextFramesAfterEos};
}

std::vector<std::vector<float>> embedTokens(std::span<const int32_t> ids, std::span<const float> table) {
    constexpr auto kWidth = static_cast<std::size_t>(PocketTtsConstants::embeddingDim);
    // Rounds down, so floats after the last full row are not used.
    const auto rows = static_cast<int64_t>(table.size() / kWidth);
    std::vector<std::vector<float>> out;
    // No ids give no rows, even with an unusable table, as this return comes before the table
    // check.
    if (ids.empty()) {
        return out;
    }
    if (rows == 0) {
        throw PocketTTSError::processingFailed("text embedding table has " + std::to_string(table.size()) +
                                               " floats, fewer than one row of 1024");
    }
    out.reserve(ids.size());
    for (const int32_t id : ids) {
        int64_t row = id;
        if (id < 0 || id >= rows) {
            logger().warning("Token ID " + std::to_string(id) + " out of range [0, " + std::to_string(rows) +
                             "), clamping");
            // An id outside the table takes the nearest end: with 4000 rows, -1 reads row 0 and
            // 4000 reads row 3999. Speech goes on with a warning instead of reading past the
            // table.
            row = std::clamp<int64_t>(id, 0, rows - 1);
        }
        // Rows lie one after another, so row 2 starts at float 2048. Each is copied, and the
        // result does not depend on the table afterwards.
        const auto begin =
            table.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(row) * kWidth);
        out.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(kWidth));
    }
    return out;
}

int64_t maxFrames(std::string_view chunk) {
    // The two extra words give even a tiny chunk some room: one word gives 37.5, cut to 37 frames,
    // and two give 50, or 4 seconds at 80 ms each. The count is an upper bound, as speech can end
    // sooner.
    const double budget = (static_cast<double>(words(chunk).size()) + 2.0) * 12.5;
    return static_cast<int64_t>(budget);
}

} // namespace corvandeli::PocketTtsSynthesizer
