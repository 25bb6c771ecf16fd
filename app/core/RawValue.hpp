#pragma once

// Raw values of enumerations: each enumeration with raw values declares `toRaw` as an overload
// and specialises `fromRaw` and `allCases` in its own header.

#include <optional>
#include <string_view>

namespace sorabeni {

// The case whose raw value is exactly `raw` (case-sensitive), else nullopt.
template <typename Enum>
[[nodiscard]] std::optional<Enum> fromRaw(std::string_view raw);

// Every case, in declaration order.
template <typename Enum>
inline constexpr auto allCases = nullptr;

} // namespace sorabeni
