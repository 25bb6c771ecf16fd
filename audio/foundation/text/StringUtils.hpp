#pragma once

// Text tools: the plain edit distance that vocabulary boosting uses, the word-start marks of the
// recognizers' token vocabularies, and the choice among one decoding step's candidate tokens of
// the best one written in a wanted script.

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvandeli {

namespace StringUtils {

// Insertions, deletions and substitutions cost 1 each; no transpositions.
template <class T>
[[nodiscard]] int64_t levenshteinDistance(std::span<const T> a, std::span<const T> b) {
    const auto m = std::ssize(a);
    const auto n = std::ssize(b);
    if (m <= 0) return n;
    if (n == 0) return m;
    std::vector<int64_t> previous(static_cast<std::size_t>(n + 1));
    std::vector<int64_t> current(static_cast<std::size_t>(n + 1));
    for (int64_t j = 0; j <= n; ++j) previous[static_cast<std::size_t>(j)] = j;
    for (int64_t i = 1; i <= m; ++i) {
        current[0] = i;
        for (int64_t j = 1; j <= n; ++j) {
            const int64_t cost =
                a[static_cast<std::size_t>(i - 1)] == b[static_cast<std::size_t>(j - 1)] ? 0 : 1;
            current[static_cast<std::size_t>(j)] = std::min(
                {previous[static_cast<std::size_t>(j)] + 1, current[static_cast<std::size_t>(j - 1)] + 1,
                 previous[static_cast<std::size_t>(j - 1)] + cost});
        }
        std::swap(previous, current);
    }
    return previous[static_cast<std::size_t>(n)];
}

template <class T>
[[nodiscard]] int64_t levenshteinDistance(const std::vector<T>& a, const std::vector<T>& b) {
    return levenshteinDistance(std::span<const T>(a), std::span<const T>(b));
}

// Over user-perceived characters, compared under canonical equivalence.
[[nodiscard]] int64_t levenshteinDistance(std::string_view a, std::string_view b);

// The mark a token's text starts with when the token starts a word: U+2581.
inline constexpr std::string_view kWordMark = "\xE2\x96\x81";

// `text` with every word-start mark turned into one space.
[[nodiscard]] std::string replaceWordMarks(std::string_view text);

// `text` without its leading and trailing spaces and tabs; line breaks and other white space stay.
[[nodiscard]] std::string trimmingSpacesAndTabs(std::string_view text);

} // namespace StringUtils

enum class Script { latin, cyrillic };

// The European languages of the multilingual recognizer (the package's own, apart from the
// application's language setting).
enum class Language {
    english,
    spanish,
    french,
    german,
    italian,
    portuguese,
    romanian,
    polish,
    czech,
    slovak,
    slovenian,
    croatian,
    bosnian,
    russian,
    ukrainian,
    belarusian,
    bulgarian,
    serbian,
};

[[nodiscard]] std::span<const Language> allLanguages() noexcept;
// "en", "es", ... "sr".
[[nodiscard]] std::string_view toRaw(Language language) noexcept;
[[nodiscard]] std::optional<Language> languageFromRaw(std::string_view raw) noexcept;
[[nodiscard]] Script script(Language language) noexcept;

namespace TokenLanguageFilter {

// Whether every scalar of the token text (word-start marks U+2581 removed) lies in the script's
// ranges; an empty text passes.
[[nodiscard]] bool matches(std::string_view tokenText, Script script);

// Among the first min(ids, scores) candidates, the first best-scoring one whose text is in the
// script, with its share of the softmax over all those candidates; nothing when none matches.
[[nodiscard]] std::optional<std::pair<int64_t, float>>
selectToken(std::span<const int64_t> ids, std::span<const float> scores,
            const std::map<int64_t, std::string>& vocabulary, Script script);

} // namespace TokenLanguageFilter

} // namespace corvandeli
