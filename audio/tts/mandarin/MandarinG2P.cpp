/*
 * Converts Chinese text into one string of bopomofo symbols, tone digits and punctuation.
 * phonemize normalizes the text, splits it into characters and has buildSegments cut them into
 * segments, using the custom lexicon, then dictionary phrases, then single characters. Characters
 * with several readings are recorded as targets, which the optional g2pw_ model may settle by
 * replacing their segments. The segments are then read in order: syllables collect in a pending
 * group, so that erhua and tone sandhi work across segment borders, and any other segment closes
 * the group.
 */
#include "audio/tts/mandarin/MandarinG2P.hpp"

#include <algorithm>

#include "audio/foundation/common/AppLogger.hpp"
#include "audio/tts/mandarin/MandarinBopomofoMap.hpp"
#include "audio/tts/mandarin/MandarinErhua.hpp"
#include "audio/tts/mandarin/MandarinG2PError.hpp"
#include "audio/tts/mandarin/MandarinNumberNormalizer.hpp"
#include "audio/tts/mandarin/MandarinPolyphoneCatalog.hpp"
#include "audio/tts/mandarin/MandarinToneSandhi.hpp"
#include "platform/text/CharacterProperties.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/UnicodeProperties.hpp"
#include "platform/text/Utf8.hpp"

namespace corvandeli {

namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;

const AppLogger& logger() {
    static const AppLogger instance("MandarinG2P");
    return instance;
}

// Every replacement is a member of MandarinBopomofoMap::punctuation(), so buildSegments recognizes
// the result as punctuation. Nothing is returned for characters that stay as they are.
std::optional<std::string_view> punctuationReplacement(std::string_view character) {
    static const std::pair<std::string_view, std::string_view> table[] = {
        {"，", ","},      {"、", ","},      {"。", "."},      {"！", "!"},      {"？", "?"},
        {"；", ";"},      {"：", ":"},      {"（", "("},      {"）", ")"},      {"／", "/"},
        {"「", "\u201C"}, {"『", "\u201C"}, {"」", "\u201D"}, {"』", "\u201D"},
    };
    for (const auto& [from, to] : table) {
        if (character == from) return to;
    }
    return std::nullopt;
}

// Collects segments in text order from two buffers: literal for ASCII text and run for characters
// that matched no lexicon word or phrase. When both are filled, literal holds the earlier text.
// Callers flush the run first and then the literal, because flushHanRun writes a waiting literal
// itself but returns early when the run is empty. The reference members must outlive the builder.
struct SegmentBuilder {
    const MandarinPinyinDict& dict;
    const std::optional<MandarinJiebaHmm>& hmm;
    const std::vector<std::string>& characters;
    MandarinG2P::Segmentation out;
    std::string literal;
    std::vector<std::string> run;
    // Index in the whole text of the run's first character; meaningful only while run is not
    // empty.
    int64_t runStart = 0;

    void flushLiteral() {
        if (literal.empty()) return;
        out.segments.emplace_back(MandarinG2P::Literal{std::move(literal)});
        // A moved-from string has an unspecified value, so it is cleared before reuse.
        literal.clear();
    }

    void flushHanRun() {
        if (run.empty()) return;
        flushLiteral();
        std::vector<std::string> words;
        if (hmm) {
            words = hmm->segment(run);
        } else {
            // Without a segmenter every character is its own word and is looked up singly.
            words = run;
        }
        int64_t offset = 0;
        for (const auto& word : words) {
            // As many words as characters is taken to mean one character per word, which saves
            // splitting them again.
            const auto wordCharacters = words.size() == run.size() ? std::vector<std::string>{word}
                                                                   : platform::text::characters(word);
            const auto n = static_cast<int64_t>(wordCharacters.size());
            const auto phrase = n > 1 ? dict.phrases().find(word) : dict.phrases().end();
            if (phrase != dict.phrases().end()) {
                out.segments.emplace_back(MandarinG2P::Pinyin{phrase->second, n});
            } else {
                for (int64_t j = 0; j < n; ++j) {
                    const auto& character = wordCharacters[static_cast<std::size_t>(j)];
                    const auto scalar = platform::text::firstScalar(character);
                    const auto readings =
                        scalar ? dict.singles().find(static_cast<uint32_t>(*scalar)) : dict.singles().end();
                    if (readings != dict.singles().end() && !readings->second.empty()) {
                        if (readings->second.size() > 1) {
                            // Recorded before the segment is added, so the current size is the
                            // index it will get. With runStart 3, a first word of two characters
                            // and a target opening the second word, the position is 3 + 2 + 0 = 5.
                            out.targets.push_back(
                                {static_cast<int64_t>(out.segments.size()), runStart + offset + j});
                        }
                        out.segments.emplace_back(MandarinG2P::Pinyin{{readings->second.front()}, 1});
                    } else {
                        // A character without a reading is passed on as it stands, and as a
                        // literal it also ends the syllable group in phonemize.
                        out.segments.emplace_back(MandarinG2P::Literal{character});
                    }
                }
            }
            offset += n;
        }
        run.clear();
    }

    // Joins neighbouring tokens of the same kind into one segment: "@ㄔㄨㄥ2 qing4 @中1" becomes a
    // literal, a syllable list and a literal. Syllables still go through erhua and sandhi later,
    // while "@" text does not. No targets are recorded, so the model never overrides a user's
    // reading.
    void appendCustomTokens(const std::vector<MandarinCustomLexicon::Token>& tokens) {
        std::vector<Syllable> syllables;
        std::string bopomofo;
        bool inBopomofo = false;
        const auto closeSyllables = [&] {
            if (!syllables.empty()) out.segments.emplace_back(MandarinG2P::Syllables{std::move(syllables)});
            syllables.clear();
        };
        const auto closeBopomofo = [&] {
            if (!bopomofo.empty()) out.segments.emplace_back(MandarinG2P::Literal{std::move(bopomofo)});
            bopomofo.clear();
        };
        for (const auto& token : tokens) {
            if (const auto* syllable = std::get_if<Syllable>(&token)) {
                if (inBopomofo) closeBopomofo();
                inBopomofo = false;
                syllables.push_back(*syllable);
            } else {
                if (!inBopomofo) closeSyllables();
                inBopomofo = true;
                bopomofo += std::get<MandarinCustomLexicon::Bopomofo>(token).text;
            }
        }
        // At most one of the two buffers is filled here, because a change of kind closes the
        // other, so the order of these calls does not matter.
        closeSyllables();
        closeBopomofo();
    }
};

} // namespace

// dict must not be null, since buildSegments dereferences it. A null g2pw is allowed: phonemize
// then keeps the first dictionary reading of each character.
MandarinG2P::MandarinG2P(std::shared_ptr<const MandarinPinyinDict> dict,
                         std::optional<MandarinJiebaHmm> jiebaHmm, std::shared_ptr<MandarinG2pwModel> g2pw)
    : customLexicon(MandarinCustomLexicon::empty()), dict_(std::move(dict)), jiebaHmm_(std::move(jiebaHmm)),
      g2pw_(std::move(g2pw)) {}

MandarinG2P::MandarinG2P(std::shared_ptr<const MandarinPinyinDict> dict, MandarinCustomLexicon lexicon)
    : customLexicon(std::move(lexicon)), dict_(std::move(dict)) {}

// Covers U+4E00 to U+9FFF and Extension A, U+3400 to U+4DBF. Ideographs outside these two ranges
// do not count.
bool MandarinG2P::containsHanCharacters(std::string_view text) {
    for (const char32_t scalar : platform::text::unicodeScalars(text)) {
        if ((scalar >= 0x4E00 && scalar <= 0x9FFF) || (scalar >= 0x3400 && scalar <= 0x4DBF)) return true;
    }
    return false;
}

std::string MandarinG2P::normalizePunctuation(std::string_view text) {
    std::string out;
    bool pendingSpace = false;
    for (const auto& character : platform::text::characters(text)) {
        if (platform::text::isWhiteSpaceCharacter(character)) {
            // A space is only noted here and written once another character follows. Runs shrink
            // to one space and both ends are trimmed: "  你  好 " gives "你 好", and blank text gives
            // an empty string.
            if (!out.empty()) pendingSpace = true;
            continue;
        }
        if (pendingSpace) {
            out += ' ';
            pendingSpace = false;
        }
        if (const auto replacement = punctuationReplacement(character)) {
            out += *replacement;
        } else {
            out += character;
        }
    }
    return out;
}

MandarinG2P::Segmentation MandarinG2P::buildSegments(const std::vector<std::string>& characters) const {
    SegmentBuilder builder{*dict_, jiebaHmm_, characters, {}, {}, {}, 0};
    const auto count = static_cast<int64_t>(characters.size());
    // At least 2, so that the phrase search below always has a two-character key to try.
    const int64_t phraseLimit = std::max<int64_t>(dict_->maxPhraseCharCount(), 2);
    const auto& punctuation = MandarinBopomofoMap::punctuation();
    int64_t f = 0;
    while (f < count) {
        const auto& c = characters[static_cast<std::size_t>(f)];
        const bool isPunctuation = punctuation.contains(c);
        // The set also holds characters outside ASCII, such as curly quotes, hence the two tests.
        // This branch comes first, so lexicon words and phrases are matched only from other
        // characters.
        if (isPunctuation || static_cast<unsigned char>(c[0]) < 0x80) {
            builder.flushHanRun();
            if (isPunctuation) {
                builder.flushLiteral();
                builder.out.segments.emplace_back(Punctuation{c});
            } else {
                builder.literal += c;
            }
            ++f;
            continue;
        }
        // Asked before the phrases, so a user's entry wins even over a longer dictionary phrase
        // starting at the same character.
        if (const auto match = customLexicon.longestMatch(characters, f)) {
            builder.flushHanRun();
            builder.flushLiteral();
            builder.appendCustomTokens(*match->second);
            f += match->first;
            continue;
        }
        bool matchedPhrase = false;
        if (count - f >= 2) {
            std::string key = c;
            // keys[n - 1] holds the first n characters. With five characters left and a limit of
            // 4, it gets four keys, and the loop below tries lengths 4, 3 and 2.
            std::vector<std::string> keys{key};
            const auto longest = std::min(count - f, phraseLimit);
            for (int64_t i = 1; i < longest; ++i) {
                key += characters[static_cast<std::size_t>(f + i)];
                keys.push_back(key);
            }
            for (int64_t n = longest; n >= 2; --n) {
                const auto phrase = dict_->phrases().find(keys[static_cast<std::size_t>(n - 1)]);
                if (phrase == dict_->phrases().end()) continue;
                builder.flushHanRun();
                builder.flushLiteral();
                builder.out.segments.emplace_back(Pinyin{phrase->second, n});
                f += n;
                matchedPhrase = true;
                break;
            }
        }
        if (matchedPhrase) continue;
        // Fixes the run's position at its first character; target positions are computed from it
        // when the run is flushed.
        if (builder.run.empty()) builder.runStart = f;
        builder.run.push_back(c);
        ++f;
    }
    builder.flushHanRun();
    builder.flushLiteral();
    // A member of a local object is not moved implicitly on return, so without std::move the
    // segments would be copied.
    return std::move(builder.out);
}

std::string MandarinG2P::phonemize(std::string_view text) const {
    const auto normalized = normalizePunctuation(MandarinNumberNormalizer::normalize(text));
    if (normalized.empty()) throw MandarinG2PError::inputProcessingFailed("(empty input)");
    const auto characters = platform::text::characters(normalized);
    auto segmentation = buildSegments(characters);

    if (g2pw_ && !segmentation.targets.empty()) {
        std::vector<int64_t> positions;
        positions.reserve(segmentation.targets.size());
        // Positions index the same characters vector that is handed to the model, not the original
        // text.
        for (const auto& target : segmentation.targets) positions.push_back(target.charPos);
        try {
            const auto readings = g2pw_->predictReadings(characters, positions);
            for (const auto& target : segmentation.targets) {
                const auto found = readings.find(target.charPos);
                // A target without a prediction keeps its dictionary reading.
                if (found == readings.end()) continue;
                // Replaces the segment in place, so the indices held by the remaining targets stay
                // correct. The override is no longer Pinyin, so it closes the syllable group when
                // output is built.
                segmentation.segments[static_cast<std::size_t>(target.segmentIdx)] =
                    BopomofoOverride{MandarinPolyphoneCatalog::outputForm(found->second)};
            }
        } catch (const std::exception& error) {
            // The failure is logged and not passed on; targets not yet replaced keep the first
            // dictionary reading.
            logger().warning(std::string("g2pW disambiguation failed (") + error.what() +
                             ") \u2014 falling back to dict pick");
        }
    }

    std::string output;
    std::vector<Syllable> pending;
    const auto flushSyllables = [&] {
        if (pending.empty()) return;
        // Merging comes before sandhi, so the tone rules see the list without the absorbed "er"
        // syllables.
        MandarinErhua::apply(pending);
        MandarinToneSandhi::apply(pending);
        for (const auto& syllable : pending) {
            if (const auto encoded =
                    MandarinBopomofoMap::encode(syllable.base, syllable.tone, syllable.erhua)) {
                output += *encoded;
            } else {
                // An unencodable syllable is left out and the rest of the text still goes through.
                logger().warning("Mandarin G2P dropped untranslatable syllable '" + syllable.base +
                                 std::to_string(syllable.tone) + "'");
            }
        }
        pending.clear();
    };
    for (const auto& segment : segmentation.segments) {
        if (const auto* pinyin = std::get_if<Pinyin>(&segment)) {
            for (const auto& reading : pinyin->readings)
                pending.push_back(MandarinPinyinNormalizer::parseMarked(reading));
        } else if (const auto* syllables = std::get_if<Syllables>(&segment)) {
            pending.insert(pending.end(), syllables->syllables.begin(), syllables->syllables.end());
        } else {
            flushSyllables();
            std::visit(
                [&](const auto& value) {
                    // std::visit compiles the lambda for every alternative, including those
                    // handled above, so the access is guarded at compile time.
                    if constexpr (requires { value.text; }) output += value.text;
                },
                segment);
        }
    }
    // Text that ends without punctuation still has its last group pending here.
    flushSyllables();
    // Reached with non-empty input when, for example, every syllable was dropped. The message
    // quotes the text as passed in, before normalization.
    if (output.empty()) {
        throw MandarinG2PError::inputProcessingFailed("Mandarin G2P produced no phonemes for input '" +
                                                      std::string(text) + "'");
    }
    return output;
}

} // namespace corvandeli
