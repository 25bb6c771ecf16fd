/*
 * Turns text into chunks of phoneme tokens that aim to stay within a token target. chunk() trims
 * the text, has planSegments cut it, sorts the overrides and then runs a fresh SegmentBuilder over
 * each segment in order. A builder collects words and marks and closes a chunk when the next one
 * would not fit. The override cursor outlives the builders, so word numbers run on across
 * segments; segments must therefore be built in text order.
 */
#include "audio/tts/kokoro/KokoroChunker.hpp"

#include <algorithm>
#include <set>

#include "audio/tts/kokoro/TtsConstants.hpp"
#include "platform/text/CharacterSet.hpp"
#include "platform/text/Characters.hpp"

namespace corvandeli::KokoroChunker {

namespace {

namespace text = platform::text;

std::string trimmed(std::string_view s) {
    return text::trimmingCharacters(s, text::CharacterSet::whitespacesAndNewlines());
}

// The separator is added only once there is output, so empty items at the front leave no separator
// behind.
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

// Request state shared by the segments of one call.
struct OverrideCursor {
    // Must be sorted by ascending word index, since the cursor only moves forward, and must
    // outlive the cursor.
    const std::vector<TtsPhoneticOverride>& overrides;
    // The first override neither used nor skipped yet; what lies from here on after the last
    // segment was never reached.
    std::size_t next = 0;
    // Number of the word being added. It also advances for words that yield no tokens, otherwise
    // later overrides would land on the wrong word.
    int64_t wordIndex = 0;
};

// Builds the chunks of one segment and is good for one build() call, which moves the result out.
// The pending chunk lives in words_, atoms_ and phonemes_; flush() closes it and empties them. A
// chunk exceeds the target only when a single word does so by itself, because a word is never
// split.
class SegmentBuilder {
public:
    SegmentBuilder(const PhonemizerInputs& inputs, int64_t target, OverrideCursor& cursor)
        : inputs_(inputs), target_(target), cursor_(cursor) {}

    std::vector<TextChunk> build(std::string_view segment) {
        for (const auto& atom : tokenizeAtoms(segment)) {
            if (atom.kind == AtomKind::punctuation)
                addPunctuation(atom.text);
            else
                addWord(atom.text);
        }
        // The last chunk is still pending here, as chunks are otherwise closed only when something
        // no longer fits.
        flush();
        if (!missing_.empty())
            logger().warning("Missing phoneme entries for: " +
                             joined(std::vector<std::string>(missing_.begin(), missing_.end()), ", "));
        return std::move(chunks_);
    }

private:
    void addPunctuation(const std::string& mark) {
        // A mark unknown to the model vanishes from tokens and display text. Returning before the
        // flags change keeps the space between the words on either side of it.
        if (!inputs_.vocabulary.contains(mark)) return;
        if (static_cast<int64_t>(phonemes_.size()) + 1 > target_ && !phonemes_.empty()) flush();
        phonemes_.push_back(mark);
        atoms_.push_back(mark);
        // No space token follows a mark: "Hello, world" gives "," directly followed by the first
        // token of "world".
        pendingSpace_ = false;
        previousWasWord_ = false;
    }

    // Call once per word, before the word index advances. Overrides for earlier words are dropped
    // with a warning, one for a later word stays in place. With two overrides for word 0 the first
    // is taken and the second is stale at the next word that asks. An override with no usable
    // tokens is consumed all the same, and the empty result sends the caller on to the lexicons.
    std::vector<std::string> tokensFromOverride() {
        while (cursor_.next < cursor_.overrides.size()) {
            const auto& o = cursor_.overrides[cursor_.next];
            if (o.wordIndex < cursor_.wordIndex) {
                logger().warning("Skipping stale phonetic override for word: " + o.word + " (index " +
                                 std::to_string(o.wordIndex) + ")");
                ++cursor_.next;
                continue;
            }
            if (o.wordIndex > cursor_.wordIndex) break;
            ++cursor_.next;
            auto tokens = overrideTokens(o, inputs_.vocabulary);
            if (tokens.empty())
                logger().warning("Phonetic override for word index " + std::to_string(o.wordIndex) +
                                 " (word: " + o.word + ") produced no valid tokens; falling back to lexicon");
            return tokens;
        }
        return {};
    }

    // Looks up the word as written, not its normalized form. One known token is enough for the
    // entry to count; its unknown tokens are then dropped without a warning.
    std::vector<std::string> tokensFromCustomLexicon(const std::string& word) {
        if (inputs_.customLexicon == nullptr) return {};
        const auto entry = inputs_.customLexicon->phonemes(word);
        if (!entry) return {};
        std::vector<std::string> known;
        std::vector<std::string> invalid;
        for (const auto& t : *entry) (inputs_.vocabulary.contains(t) ? known : invalid).push_back(t);
        if (!known.empty()) return known;
        // insert() reports whether the word is new, so a repeated word warns once per segment.
        if (reported_.insert(word).second) {
            if (!invalid.empty()) {
                if (invalid.size() > 12) invalid.resize(12);
                logger().warning("Custom lexicon entry for '" + word +
                                 "' has no tokens in Kokoro vocabulary " +
                                 "(first invalid: " + joined(invalid, " ") + "). " +
                                 "Ensure your custom phonemes match the Kokoro vocabulary.");
            } else {
                logger().warning("Custom lexicon entry for '" + word +
                                 "' produced no usable phoneme tokens.");
            }
        }
        return {};
    }

    // Sources are tried in order: override, custom lexicon, then resolveWordPhonemes. Each way out
    // advances the word index exactly once.
    void addWord(const std::string& word) {
        const std::string normalized = normalizedWord(word);
        // Such a word does not ask for an override, so one addressed to it turns stale later or
        // ends up among the unused.
        if (normalized.empty()) {
            ++cursor_.wordIndex;
            return;
        }
        std::vector<std::string> tokens = tokensFromOverride();
        if (tokens.empty()) tokens = tokensFromCustomLexicon(word);
        if (tokens.empty())
            if (auto resolved = resolveWordPhonemes(word, normalized, inputs_, missing_))
                tokens = std::move(*resolved);
        if (tokens.empty()) {
            ++cursor_.wordIndex;
            return;
        }
        const auto n = static_cast<int64_t>(tokens.size());
        // Counts the space that would go before the word. At target 11 with "hello world" pending
        // (4 + 1 + 5 = 10), another "hello" needs 10 + 4 + 1 = 15, so the chunk closes first.
        if (static_cast<int64_t>(phonemes_.size()) + n + (previousWasWord_ ? 1 : 0) > target_ &&
            !phonemes_.empty())
            flush();
        // The space is pushed together with the word after it, and a flush clears the flag, so no
        // chunk starts with a separating space.
        if (pendingSpace_) phonemes_.push_back(" ");
        phonemes_.insert(phonemes_.end(), tokens.begin(), tokens.end());
        words_.push_back(word);
        atoms_.push_back(word);
        pendingSpace_ = true;
        previousWasWord_ = true;
        ++cursor_.wordIndex;
    }

    void flush() {
        if (phonemes_.empty()) return;
        // Separating spaces come before a word's tokens, so a space at the end can only be one of
        // the atom's own tokens.
        if (phonemes_.back() == " ") phonemes_.pop_back();
        std::string display;
        for (const auto& atom : atoms_) {
            const std::string t = trimmed(atom);
            if (t.empty()) continue;
            if (display.empty())
                display = t;
            else if (isAttachedPunctuation(text::characterAt(t, 0).value_or("")))
                display += t;
            else
                display += " " + t;
        }
        chunks_.push_back({.words = std::move(words_),
                           .atoms = std::move(atoms_),
                           .phonemes = std::move(phonemes_),
                           .totalFrames = 0,
                           .pauseAfterMs = 0,
                           .text = trimmed(display)});
        // A moved-from vector has an unspecified content, so clearing is what makes the next chunk
        // start empty.
        words_.clear();
        atoms_.clear();
        phonemes_.clear();
        pendingSpace_ = false;
    }

    const PhonemizerInputs& inputs_;
    int64_t target_;
    OverrideCursor& cursor_;
    std::vector<std::string> words_;
    std::vector<std::string> atoms_;
    std::vector<std::string> phonemes_;
    bool pendingSpace_ = false;
    bool previousWasWord_ = false;
    std::set<std::string> reported_;
    std::set<std::string> missing_;
    std::vector<TextChunk> chunks_;
};

} // namespace

const AppLogger& logger() {
    static const AppLogger instance("com.corvandeli.tts", "KokoroChunker");
    return instance;
}

// 124 gives 124 - 2 - 12 = 110, and 14 gives 0, raised to 1. At most 15 is subtracted, which is
// why the overflow guard sits at the minimum plus 15.
int64_t tokenTarget(int64_t capacity, bool extraSpecialToken) {
    const int64_t specials = extraSpecialToken ? 3 : 2;
    // Saturating: a capacity near the 64-bit minimum must not wrap to a huge target.
    const int64_t target = capacity < INT64_MIN + 15 ? 1 : capacity - specials - 12;
    return std::clamp<int64_t>(target, 1, TtsConstants::maxTokensPerChunk);
}

std::vector<std::string> overrideTokens(const TtsPhoneticOverride& o, const PhonemeSet& vocabulary) {
    std::vector<std::string> known;
    for (const auto& t : o.tokens)
        if (vocabulary.contains(t)) known.push_back(t);
    // One known token settles it: the others are dropped, not mapped. Mapping is tried only when
    // none is known.
    if (!known.empty()) return known;
    if (auto mapped = mapTokensToVocabulary(o.tokens, vocabulary); !mapped.empty()) return mapped;
    if (!o.scalarTokens.empty()) return mapTokensToVocabulary(o.scalarTokens, vocabulary);
    return {};
}

std::vector<TextChunk> chunk(std::string_view input, const PhonemeLexicon& lowerLexicon,
                             const PhonemeLexicon& caseSensitiveLexicon,
                             const TtsCustomLexicon* customLexicon, int64_t capacity, bool extraSpecialToken,
                             const PhonemeSet& vocabulary, std::vector<TtsPhoneticOverride> overrides,
                             std::optional<MultilingualG2PLanguage> language, const KokoroG2P& g2p) {
    const std::string t = trimmed(input);
    if (t.empty()) return {};
    const int64_t target = tokenTarget(capacity, extraSpecialToken);
    const PhonemizerInputs inputs{lowerLexicon, caseSensitiveLexicon, customLexicon, vocabulary, language,
                                  g2p};
    const auto segments = planSegments(t, target, inputs);
    if (segments.empty()) {
        logger().info("Kokoro chunker produced no segments after refinement");
        return {};
    }
    // The stable sort keeps the caller's order among overrides for the same word, so the first one
    // given wins. The list is this function's own copy.
    std::stable_sort(overrides.begin(), overrides.end(),
                     [](const auto& a, const auto& b) { return a.wordIndex < b.wordIndex; });
    OverrideCursor cursor{overrides};
    std::vector<TextChunk> chunks;
    for (const auto& segment : segments) {
        auto built = SegmentBuilder(inputs, target, cursor).build(segment);
        chunks.insert(chunks.end(), std::make_move_iterator(built.begin()),
                      std::make_move_iterator(built.end()));
    }
    if (cursor.next < overrides.size()) {
        std::vector<std::string> unused;
        for (std::size_t i = cursor.next; i < overrides.size(); ++i) unused.push_back(overrides[i].word);
        logger().warning("Unused phonetic overrides for words: " + joined(unused, ", "));
    }
    return chunks;
}

} // namespace corvandeli::KokoroChunker
