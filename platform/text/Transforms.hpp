#pragma once

// Text transforms: kana conversion, Unicode case mapping, diacritic folding and the
// case-insensitive replacement used to apply a user dictionary.
//
//   katakanaToHiragana("ソラベニ") == "そらべに"
//   uppercased("straße")          == "STRASSE"
//
// Thread-safe. Input is repaired first (see Utf8.hpp).

#include <string>
#include <string_view>

namespace platform::text {

// Katakana to hiragana and back (the transforms "Katakana-Hiragana" and "Hiragana-Katakana").
// Every other character stays as it is: the long vowel mark "ー", full-width letters, digits and
// spaces, punctuation.
[[nodiscard]] std::string katakanaToHiragana(std::string_view text);
[[nodiscard]] std::string hiraganaToKatakana(std::string_view text);

// Full Unicode case mapping, independent of the user's locale ("ß" upper-cases to "SS", a
// final capital sigma lower-cases to "ς").
[[nodiscard]] std::string lowercased(std::string_view text);
[[nodiscard]] std::string uppercased(std::string_view text);

// Removes diacritics: every nonspacing mark (Mn) of a scalar's canonical decomposition is
// dropped and the rest recomposed, so "Café" gives "Cafe" and "が" gives "か". Scalars without
// such a mark, Hangul included, stay byte for byte.
[[nodiscard]] std::string foldingDiacritics(std::string_view text);

// Replaces every occurrence of `target` in `text` by `replacement`, left to right and without
// overlap. `target` is plain text, not a pattern. Matching ignores case (full case folding, so
// "STRASSE" finds "straße") and canonical differences (a precomposed letter finds its decomposed
// form), and only takes whole characters: "e" does not match inside "é" written as e + U+0301.
// An empty `target` leaves the text unchanged.
[[nodiscard]] std::string replacingOccurrencesIgnoringCase(std::string_view text, std::string_view target,
                                                           std::string_view replacement);

} // namespace platform::text
