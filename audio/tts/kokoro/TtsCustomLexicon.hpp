#pragma once

// The caller's own pronunciations: word to phoneme tokens, looked up as written, then
// lower-cased, then in a normalised form (lower-cased; apostrophe look-alikes become "'"; only
// letters, marks, decimal digits and "'" kept). Immutable once built; safe to share.
//
//   TtsCustomLexicon lexicon({{"Kokoro", {"k", "o"}}});
//   lexicon.phonemes("KOKORO!")  // {"k", "o"} through the normalised form

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvandeli {

using PhonemeLexicon = std::unordered_map<std::string, std::vector<std::string>>;

class TtsCustomLexicon {
public:
    TtsCustomLexicon() = default;
    // Several words competing for one derived form: a word already in that form wins, then the
    // smallest word in byte order, so the result does not depend on the map's order.
    explicit TtsCustomLexicon(PhonemeLexicon entries);

    // "word=phonemes" lines (cut at every newline character, so CR LF counts two lines), trimmed
    // of spaces and tabs; blank lines and "#" comments skipped; the last line of a word wins. Each
    // phoneme character is a token, each white-space run one " " token. Throws TTSError
    // processingFailed "Invalid lexicon format at line <n>: ..." for the first bad line.
    [[nodiscard]] static TtsCustomLexicon fromText(std::string_view text);
    // fromText of the file's UTF-8 content; file errors unchanged.
    [[nodiscard]] static TtsCustomLexicon fromFile(const std::filesystem::path& file);
    // These entries with every entry of `other` put over them.
    [[nodiscard]] TtsCustomLexicon merged(const TtsCustomLexicon& other) const;
    // The tokens of a phoneme text as fromText reads them.
    [[nodiscard]] static std::vector<std::string> tokenizePhonemes(std::string_view text);

    [[nodiscard]] const PhonemeLexicon& entries() const noexcept { return entries_; }
    [[nodiscard]] const PhonemeLexicon& lowercaseEntries() const noexcept { return lowercaseEntries_; }
    [[nodiscard]] const PhonemeLexicon& normalizedEntries() const noexcept { return normalizedEntries_; }
    [[nodiscard]] bool isEmpty() const noexcept { return entries_.empty(); }

    // The tokens of the first match, unfiltered; nothing when no form is known.
    [[nodiscard]] std::optional<std::vector<std::string>> phonemes(std::string_view word) const;

    // The lexicon's normalised form of a word (may be empty).
    [[nodiscard]] static std::string normalize(std::string_view word);

private:
    PhonemeLexicon entries_;
    PhonemeLexicon lowercaseEntries_;
    PhonemeLexicon normalizedEntries_;
};

} // namespace corvandeli
