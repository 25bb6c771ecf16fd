/*
 * Turns parsed JSON into a map from token id to text, with parseTokenId deciding which object keys
 * count as ids. Bad values and bad keys are treated differently: one value that is not a string
 * rejects the whole document, while a key that is no id only drops its own entry.
 */
#include "audio/asr/common/VocabularyJson.hpp"

#include <charconv>

namespace corvandeli {

std::optional<int64_t> parseTokenId(std::string_view name) noexcept {
    bool negative = false;
    // The sign is taken off by hand because std::from_chars accepts a minus but no plus. Only one
    // is removed, so the second sign of "+-7" fails the digit check below.
    if (!name.empty() && (name.front() == '+' || name.front() == '-')) {
        negative = name.front() == '-';
        name.remove_prefix(1);
    }
    if (name.empty()) return std::nullopt;
    for (const char c : name)
        if (c < '0' || c > '9') return std::nullopt;
    // Parsed with its sign so that the most negative value fits.
    std::string digits = negative ? "-" : "";
    digits += name;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // With only digits left, this catches values outside 64 bits, such as 9223372036854775808.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::optional<std::map<int64_t, std::string>> vocabularyFromJson(const nlohmann::json& document) {
    if (!document.is_array() && !document.is_object()) return std::nullopt;
    // Runs before anything is stored and ignores the keys, so {"x": 1} is rejected although "x"
    // would have been skipped.
    for (const auto& value : document) // the values of an array or an object alike
        if (!value.is_string()) return std::nullopt;
    std::map<int64_t, std::string> vocabulary;
    if (document.is_array()) {
        int64_t id = 0;
        for (const auto& value : document) vocabulary[id++] = value.get<std::string>();
    } else {
        for (const auto& [key, value] : document.items())
            if (const auto id = parseTokenId(key)) vocabulary[*id] = value.get<std::string>();
    }
    return vocabulary;
}

} // namespace corvandeli
