#pragma once

// A caller's custom vocabulary: terms (with aliases and token ids) and the thresholds of keyword
// spotting and rescoring, read from a JSON document or a plain term list. Every loaded term text
// is sanitised: line breaks and other white space but the plain space are dropped from texts that
// hold control characters; diacritics, digits and unusual characters only raise warnings.
//
// JSON:   {"terms": [{"text": "Zorvak", "aliases": ["zor vak"], "ctcTokenIds": [4, 9]}],
//          "minSimilarity": 0.6}
// List:   Zorvak: zor vak, Zor-Vak          (one term per line, "#" starts a comment)

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "audio/asr/ctc/ContextBiasingConstants.hpp"

namespace corvandeli {

struct CtcModels;
enum class CtcModelVariant;

struct CustomVocabularyTerm {
    CustomVocabularyTerm(std::string text, std::optional<float> weight = std::nullopt,
                         std::optional<std::vector<std::string>> aliases = std::nullopt,
                         std::optional<std::vector<int64_t>> tokenIds = std::nullopt,
                         std::optional<std::vector<int64_t>> ctcTokenIds = std::nullopt);

    std::string text;
    std::optional<float> weight; // carried for callers
    std::optional<std::vector<std::string>> aliases;
    std::optional<std::vector<int64_t>> tokenIds;
    std::optional<std::vector<int64_t>> ctcTokenIds;
    std::string textLowercased; // full lower-casing of `text`; never stored in a file

    // The CTC ids, else the caller's ids; nothing when both are absent.
    [[nodiscard]] const std::vector<int64_t>* scoringTokens() const noexcept;
    bool operator==(const CustomVocabularyTerm&) const = default;
};

class CustomVocabularyError : public std::runtime_error {
public:
    enum class Kind { invalidJSON, missingKey, wrongType };
    CustomVocabularyError(Kind kind, std::string description);
    [[nodiscard]] Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

struct CustomVocabularyContext {
    CustomVocabularyContext(
        std::vector<CustomVocabularyTerm> terms, float alpha = ContextBiasingConstants::defaultAlpha,
        float minCtcScore = ContextBiasingConstants::defaultMinVocabCtcScore,
        float minSimilarity = ContextBiasingConstants::defaultMinSimilarity,
        float minCombinedConfidence = ContextBiasingConstants::defaultMinCombinedConfidence,
        int64_t minTermLength = 3);

    std::vector<CustomVocabularyTerm> terms; // order matters: every consumer walks it in order
    float alpha;
    float minCtcScore;
    float minSimilarity;
    float minCombinedConfidence;
    int64_t minTermLength; // in user-perceived characters

    // A JSON vocabulary file. Throws platform::system::FileError and CustomVocabularyError; terms
    // with warnings are logged (category "CustomVocabulary").
    [[nodiscard]] static CustomVocabularyContext load(const std::filesystem::path& file);
    // A plain term list. Throws platform::system::FileError and platform::text::TextError
    // (invalid UTF-8).
    [[nodiscard]] static CustomVocabularyContext loadFromSimpleFormat(const std::filesystem::path& file);
    // The term list with every term's CTC token ids, after bringing the variant's CTC models onto
    // the disk and into memory (default folder). Throws the model set's, the list's and the
    // tokenizer's errors.
    [[nodiscard]] static std::pair<CustomVocabularyContext, CtcModels>
    loadWithCtcTokens(const std::filesystem::path& listFile, CtcModelVariant variant);

    bool operator==(const CustomVocabularyContext&) const = default;
};

struct SanitizedTerm {
    std::string text;
    std::vector<std::string> warnings; // in rule order; they never reject a term
};
[[nodiscard]] SanitizedTerm sanitizeTerm(std::string_view text);

} // namespace corvandeli
