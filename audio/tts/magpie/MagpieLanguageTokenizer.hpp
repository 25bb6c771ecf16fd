#pragma once

// What the per-language tokenizers share: the interface they meet, each language's tokenizer kind
// and file prefix, and the reader of the token2id vocabulary files. Characters are extended
// grapheme clusters, looked up under canonical equivalence (vocabulary keys and looked-up texts
// are compared in NFC).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "audio/tts/magpie/MagpieTypes.hpp"

namespace corvandeli {

// Token text (NFC) to id.
using MagpieToken2Id = std::unordered_map<std::string, int32_t>;

class MagpieLanguageTokenizer {
public:
    enum class Kind { phoneme, character, mandarin };

    virtual ~MagpieLanguageTokenizer() = default;
    [[nodiscard]] virtual MagpieLanguage language() const noexcept = 0;
    [[nodiscard]] virtual std::vector<int32_t> tokenize(std::string_view text) const = 0;
    // Throws MagpieError invalidConstants for a token outside the vocabulary.
    [[nodiscard]] virtual std::vector<int32_t> tokenizeIpa(const std::vector<std::string>& tokens) const = 0;

    [[nodiscard]] static Kind kind(MagpieLanguage language) noexcept;
    // "english_phoneme", "french_chartokenizer", ...
    [[nodiscard]] static std::string_view filePrefix(MagpieLanguage language) noexcept;
};

// A tokenizer file's JSON. Throws MagpieError invalidConstants "<file>: JSON nested deeper than 64
// levels"; read and JSON errors pass through.
[[nodiscard]] nlohmann::json parseTokenizerFile(const std::filesystem::path& path);

// Reads a token2id file: a JSON object of token texts to integer ids. A missing file throws
// MagpieError tokenizerDataMissing (the name without extension, the full name); an id that is
// not an integer of 32 bits throws invalidConstants; read and JSON errors pass through, and
// parseTokenizerFile's.
[[nodiscard]] MagpieToken2Id loadToken2Id(const std::filesystem::path& path);

// The id of `token` in `token2id` under canonical equivalence, or nullptr.
[[nodiscard]] const int32_t* findToken(const MagpieToken2Id& token2id, std::string_view token);

// The error of an IPA token outside the vocabulary: "IPA override token '<token>' is not in <code>
// token2id map".
[[nodiscard]] std::string unknownIpaTokenMessage(std::string_view token, std::string_view code);

} // namespace corvandeli
