#pragma once

// English number words by the CLDR spell-out rules for "en_US_POSIX": tens and units joined
// by a hyphen, no "and" after the hundreds, "minus" before a negative number.
//
//   spellOutEnglish(105) == "one hundred five"
//   spellOutEnglish(-21) == "minus twenty-one"
//
// The formatter is made once and shared; thread-safe.

#include <cstdint>
#include <optional>
#include <string>

namespace platform::text {

// Nothing when the rules cannot be loaded or give no text. Values beyond the largest scale word
// (about 10^18) come back as grouped digits, as the rules write them.
[[nodiscard]] std::optional<std::string> spellOutEnglish(int64_t value);

} // namespace platform::text
