#pragma once

// Sentences, punctuation tokens and the dominant language of a text, through ICU's break
// iterators and script data.
//
//   sentenceRanges("Hi. Yes.", "en")        // the ranges of "Hi. " and "Yes."
//   punctuationTokenRanges("a, b; c")       // the ranges of "," and ";"
//   dominantLanguage("今日はいい天気です")    // "ja"
//
// Ranges are UTF-8 byte offsets. Input must be valid UTF-8 (TextError invalidUtf8 otherwise).
// Thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/RegularExpression.hpp"

namespace platform::text {

// The sentences of `text` by ICU's sentence rules for `language` (a BCP 47 code; "" for root),
// each with its trailing white space; together they cover the text.
[[nodiscard]] std::vector<TextRange> sentenceRanges(std::string_view text, std::string_view language);

// The word-break tokens of `text` that are not words: runs that hold no letter, number or
// ideograph and are not white space only, each made of punctuation characters.
[[nodiscard]] std::vector<TextRange> punctuationTokenRanges(std::string_view text);

// The language of the script most letters of `text` are written in: "en" for Latin, "ja" for
// kana (and Han together with any kana), "zh" for Han, "ko" for Hangul, "ru" for Cyrillic, "el",
// "ar", "he", "hi" (Devanagari), "th"; nothing when no letter has one of these scripts.
[[nodiscard]] std::optional<std::string> dominantLanguage(std::string_view text);

} // namespace platform::text
