#pragma once

// The passes of the synthesis text preprocessor that write out in English words what a
// grapheme-to-phoneme model cannot read: money, clock times, decimals, quantities with unit
// abbreviations, common abbreviations and plain integers. Every pass is pure and never fails.
//
//   normalizeCurrency("$3.05")                      == "three dollars and five cents"
//   normalizeUnits("5 lbs", massUnits())            == "5 pounds"
//   spellOutIntegers("2024")                        == "two thousand twenty-four"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvandeli::TtsVerbalization {

struct UnitEntry {
    std::string abbreviation; // matched literally
    std::string unit;         // the singular
    std::string plural;       // the plural
};
using UnitTable = std::vector<UnitEntry>;

[[nodiscard]] const UnitTable& massUnits();
[[nodiscard]] const UnitTable& volumeUnits();
[[nodiscard]] const UnitTable& lengthUnits();
[[nodiscard]] const UnitTable& temperatureUnits();
[[nodiscard]] const UnitTable& timeUnits();

// "$5" five dollars; "$1.5" one dollar and fifty cents (one fractional digit is tenths, more than
// two are cut to cents); "$5.5 million" five point five million dollars; "$5 million" five
// million dollars.
[[nodiscard]] std::string normalizeCurrency(std::string_view text);
// "3:00" 3 o'clock, "3:05" 3 oh 5, "12:30" 12 30; hours 1 to 12 without a leading zero only.
[[nodiscard]] std::string normalizeTimes(std::string_view text);
// "3.14" three point one four; "2.5kg" two point five kg.
[[nodiscard]] std::string normalizeDecimals(std::string_view text);
// "5kg" 5 kilograms, "one kg" one kilogram, "two point five kg" two point five kilograms.
[[nodiscard]] std::string normalizeUnits(std::string_view text, const UnitTable& table);
// "Dr. Who" Doctor Who, "vs." versus; case-insensitive, longest abbreviation first.
[[nodiscard]] std::string expandAbbreviations(std::string_view text);
// Every run of digits that fits a signed 64-bit integer becomes its words.
[[nodiscard]] std::string spellOutIntegers(std::string_view text);

// A signed 64-bit value of ASCII decimal digits (an optional leading "-"), nothing otherwise.
[[nodiscard]] std::optional<int64_t> parseInt64(std::string_view digits);

} // namespace corvandeli::TtsVerbalization
