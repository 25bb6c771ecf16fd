#pragma once

// The spoken English form of one "say-as" element: a cardinal or ordinal number, digits one by
// one, a telephone number, a date, a clock time or a duration, a fraction, or letters one by
// one. What cannot be read comes back unchanged (trimmed), an unknown kind exactly as given.
//
//   SayAsInterpreter::interpret("12/25/2024", "date", std::nullopt)
//       == "December twenty-fifth twenty twenty-four"
//
// Stateless and safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvandeli {

// The one number-to-English-words formatter of the synthesis front ends: CLDR spell-out rules
// for "en_US_POSIX", no fraction digits. Nothing when it gives no text.
[[nodiscard]] std::optional<std::string> englishSpellOutFormatter(int64_t value);

class SayAsInterpreter {
public:
    SayAsInterpreter() = delete;

    // `content`: the element's content; `interpretAs`: its interpret-as value; `format`: its
    // format value. Never fails.
    [[nodiscard]] static std::string interpret(std::string_view content, std::string_view interpretAs,
                                               const std::optional<std::string>& format);

    // The cardinal words of `value` (its decimal digits should the formatter give none).
    [[nodiscard]] static std::string cardinalWords(int64_t value);
    // "first" … "nineteenth" from the table, otherwise the cardinal words turned ordinal.
    [[nodiscard]] static std::string ordinalWords(int64_t value);
    // Years 1000 to 9999 in pairs (1984 "nineteen eighty-four", 1905 "nineteen oh five").
    [[nodiscard]] static std::string yearWords(int64_t year);
};

} // namespace corvandeli
