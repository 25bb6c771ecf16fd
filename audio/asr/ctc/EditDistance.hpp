#pragma once

// Character edit distance as the vocabulary code counts it: user-perceived characters compared
// under canonical equivalence, unit costs. Texts of plain ASCII without a carriage return (one
// byte is one character there, and equal characters are equal bytes) take a byte loop; others go
// through the foundation's Unicode distance. Both give the same numbers.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvandeli {

[[nodiscard]] int64_t editDistance(std::string_view a, std::string_view b);
[[nodiscard]] int64_t characterLength(std::string_view text);
// Full lower-casing, by bytes for ASCII.
[[nodiscard]] std::string lowercasedText(std::string_view text);

} // namespace corvandeli
