#pragma once

// Chinese text to the phoneme string of the Mandarin synthesis model: one group per syllable
// (bopomofo initial, final symbol, optional erhua symbol, tone digit), with punctuation, spaces
// and unreadable characters copied through.
//
// Stages: number normalisation, punctuation normalisation, segmentation (user lexicon first,
// then dictionary phrases by longest match, then the remaining runs cut by the HMM segmenter and
// read character by character), polyphone decisions by the g2pW model when there is one, and
// rendering (erhua merge, tone sandhi and bopomofo over each run of syllables).
//
//   MandarinG2P g2p(dict, hmm, model);
//   g2p.phonemize("你好。") == "ㄋㄧ2ㄏㄠ3."
//
// A value without locks: copies share the model; any number of calls may run at once. Only
// `customLexicon` changes after construction, set by the owner between calls.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audio/tts/mandarin/MandarinCustomLexicon.hpp"
#include "audio/tts/mandarin/MandarinG2pwModel.hpp"
#include "audio/tts/mandarin/MandarinJiebaHmm.hpp"
#include "audio/tts/mandarin/MandarinPinyinDict.hpp"
#include "audio/tts/mandarin/MandarinPinyinNormalizer.hpp"

namespace corvandeli {

class MandarinG2P {
public:
    struct Pinyin {
        std::vector<std::string> readings; // tone-marked, one per character
        int64_t hanziCount = 0;
        bool operator==(const Pinyin&) const = default;
    };
    struct Syllables {
        std::vector<MandarinPinyinNormalizer::Syllable> syllables;
        bool operator==(const Syllables&) const = default;
    };
    struct Punctuation {
        std::string text;
        bool operator==(const Punctuation&) const = default;
    };
    struct Literal {
        std::string text;
        bool operator==(const Literal&) const = default;
    };
    struct BopomofoOverride {
        std::string text;
        bool operator==(const BopomofoOverride&) const = default;
    };
    using Segment = std::variant<Pinyin, Syllables, Punctuation, Literal, BopomofoOverride>;

    struct PolyphoneTarget {
        int64_t segmentIdx = 0;
        int64_t charPos = 0;
        bool operator==(const PolyphoneTarget&) const = default;
    };

    struct Segmentation {
        std::vector<Segment> segments;
        std::vector<PolyphoneTarget> targets;
    };

    MandarinG2P(std::shared_ptr<const MandarinPinyinDict> dict, std::optional<MandarinJiebaHmm> jiebaHmm,
                std::shared_ptr<MandarinG2pwModel> g2pw);
    MandarinG2P(std::shared_ptr<const MandarinPinyinDict> dict, MandarinCustomLexicon customLexicon);

    // Throws MandarinG2PError::inputProcessingFailed: "(empty input)" when nothing is left after
    // normalisation, "Mandarin G2P produced no phonemes for input '…'" when nothing renders.
    [[nodiscard]] std::string phonemize(std::string_view text) const;

    // True when some scalar lies in U+4E00…U+9FFF or U+3400…U+4DBF.
    [[nodiscard]] static bool containsHanCharacters(std::string_view text);

    // Full-width punctuation to ASCII, corner brackets to curly quotes, white-space runs to one
    // space, trimmed.
    [[nodiscard]] static std::string normalizePunctuation(std::string_view text);

    // The segments of normalised characters, every character in exactly one segment.
    [[nodiscard]] Segmentation buildSegments(const std::vector<std::string>& characters) const;

    MandarinCustomLexicon customLexicon;

private:
    std::shared_ptr<const MandarinPinyinDict> dict_;
    std::optional<MandarinJiebaHmm> jiebaHmm_;
    std::shared_ptr<MandarinG2pwModel> g2pw_;
};

} // namespace corvandeli
