#pragma once

// Sets of Unicode scalars and trimming with them. The standard sets are those of the
// platform's character sets:
//
//   whitespaces             Zs and U+0009 (so U+3000 IDEOGRAPHIC SPACE, not line breaks)
//   newlines                U+000A to U+000D, U+0085, U+2028, U+2029
//   whitespacesAndNewlines  the two above together (exactly the Unicode White_Space scalars)
//   punctuationCharacters   P*          symbols          S*
//   letters                 L*, M*      alphanumerics    L*, M*, N*
//   decimalDigits           Nd          controlCharacters Cc, Cf
//
//   const auto trimmed = trimmingCharacters(text, CharacterSet::whitespacesAndNewlines());
//
// Sets are immutable values, cheap to copy and safe to share between threads.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace platform::text {

class CharacterSet {
public:
    [[nodiscard]] static CharacterSet whitespaces();
    [[nodiscard]] static CharacterSet newlines();
    [[nodiscard]] static CharacterSet whitespacesAndNewlines();
    [[nodiscard]] static CharacterSet punctuationCharacters();
    [[nodiscard]] static CharacterSet symbols();
    [[nodiscard]] static CharacterSet letters();
    [[nodiscard]] static CharacterSet decimalDigits();
    [[nodiscard]] static CharacterSet alphanumerics();
    [[nodiscard]] static CharacterSet controlCharacters();

    // The scalars of `characters` (UTF-8; repaired first).
    [[nodiscard]] static CharacterSet fromCharacters(std::string_view characters);
    [[nodiscard]] static CharacterSet fromScalars(std::u32string_view scalars);

    [[nodiscard]] CharacterSet united(const CharacterSet& other) const;
    [[nodiscard]] bool contains(char32_t scalar) const noexcept;

    struct Impl;

private:
    explicit CharacterSet(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

// `text` without the scalars of `set` at its start and its end (repaired first). Works on
// scalars, so trimming may leave a combining mark at the start.
[[nodiscard]] std::string trimmingCharacters(std::string_view text, const CharacterSet& set);

// Whether some scalar of `text` is in `set` (false for the empty text).
[[nodiscard]] bool containsAnyScalar(std::string_view text, const CharacterSet& set);

// Whether every scalar of `text` is in `set` (true for the empty text).
[[nodiscard]] bool containsOnlyScalars(std::string_view text, const CharacterSet& set);

} // namespace platform::text
