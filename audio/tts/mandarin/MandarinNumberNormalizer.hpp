#pragma once

// Numbers written in digits in Chinese text, rewritten as the characters a reader says:
// dates, clock times, currency amounts, percentages, fractions, decimals and integers, by
// fourteen ordered regular-expression rules, each applied to the output of the one before.
//
//   normalize("2024年5月1日") == "二零二四年五月一日"
//   normalize("¥12.50")       == "十二点五元"
//
// Stateless; the compiled rules are shared and read-only.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/RegularExpression.hpp"

namespace corvandeli {

class MandarinNumberNormalizer {
public:
    MandarinNumberNormalizer() = delete;

    // groups[0] is the whole match, then every capture group ("" for one that took no part).
    using Handler = std::function<std::string(const std::vector<std::string>& groups)>;

    [[nodiscard]] static std::string normalize(std::string_view text);

    // Every non-overlapping match of `pattern` in `text` replaced by the handler's output.
    [[nodiscard]] static std::string replaceMatches(const platform::text::RegularExpression& pattern,
                                                    std::string_view text, const Handler& handler);

    // Digit by digit: "2024" → 二零二四, "-" → 负, "." → 点; anything else dropped.
    [[nodiscard]] static std::string readDigits(std::string_view text);
    [[nodiscard]] static std::string readInteger(int64_t value);
    // 0 … 9999; `leading`: the first non-zero group (10 reads 十, not 一十).
    [[nodiscard]] static std::string readGroup(int64_t value, bool leading);
    // A 64-bit decimal integer (ASCII digits, optional sign) read as a number; other text unchanged.
    [[nodiscard]] static std::string readCardinal(std::string_view text);
    [[nodiscard]] static std::string readDecimal(std::string_view text);
};

} // namespace corvandeli
