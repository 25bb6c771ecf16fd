#pragma once

// Audio that holds NaN or infinite samples: recognizers refuse it on the way in (a model fed one
// answers with noise or nothing at all), synthesizers check what they produced before handing it
// out.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvandeli {

// A double as the nearest float; beyond the float range the infinity of its sign (a plain
// conversion would be undefined there), which findNonFinite then reports.
[[nodiscard]] float narrowedToFloat(double value) noexcept;

// Nothing when every value is finite; otherwise the first offending one, as errors quote it,
// `what` naming the values: "sample 3 of 16000 is NaN" (or "+infinity", "-infinity").
[[nodiscard]] std::optional<std::string> findNonFinite(std::span<const float> values,
                                                       std::string_view what = "sample");

} // namespace corvandeli
