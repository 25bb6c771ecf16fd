#pragma once

// The recognizers' vocabulary files ("vocab.json"): token texts either as a JSON array (the
// position is the id) or as an object keyed by decimal token ids. Each model set keeps its own
// errors and texts for a file that does not fit; the reading is shared.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvandeli {

// An optional sign and one or more ASCII digits, nothing else, in the 64-bit range:
// "7", "+7" and "007" are 7; " 7", "1.5", "+-7" and "x1" are not ids.
[[nodiscard]] std::optional<int64_t> parseTokenId(std::string_view name) noexcept;

// Id to text from an array of texts or an object of texts; object keys that are not ids are
// skipped (of two keys naming one id, the later in byte order wins). nullopt when the
// top level is neither an array nor an object, or a value is not a text.
[[nodiscard]] std::optional<std::map<int64_t, std::string>>
vocabularyFromJson(const nlohmann::json& document);

} // namespace corvandeli
