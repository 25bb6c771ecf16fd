#pragma once

// Reading the tokenizer files' JSON with errors that name the file and the key path. Internal to
// platform::tokenizers.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/tokenizers/TokenizerError.hpp"

namespace platform::tokenizers::detail {

// A position in one file: "model.merges[3]" in "tokenizer.json".
struct JsonWhere {
    std::string file;
    std::string key;

    [[nodiscard]] JsonWhere child(std::string_view name) const;
    [[nodiscard]] JsonWhere element(std::size_t index) const;
    [[noreturn]] void fail(TokenizerError::Kind kind, std::string detail) const;
};

// The member `name` of `object`, or nullptr when it is absent or null.
[[nodiscard]] const nlohmann::json* optionalMember(const nlohmann::json& object, std::string_view name);

// The member `name` of `object` (missingKey when absent or null).
[[nodiscard]] const nlohmann::json& requiredMember(const nlohmann::json& object, std::string_view name,
                                                   const JsonWhere& where);

void requireObject(const nlohmann::json& value, const JsonWhere& where);
void requireArray(const nlohmann::json& value, const JsonWhere& where);
[[nodiscard]] std::string requireString(const nlohmann::json& value, const JsonWhere& where);
// A token identifier: a whole number from 0 to 2^31 - 1.
[[nodiscard]] int64_t requireId(const nlohmann::json& value, const JsonWhere& where);
// The Boolean member `name` of `object`, `fallback` when absent or null.
[[nodiscard]] bool optionalBool(const nlohmann::json& object, std::string_view name, const JsonWhere& where,
                                bool fallback);
// The member "type" of `object` as text.
[[nodiscard]] std::string typeOf(const nlohmann::json& object, const JsonWhere& where);

} // namespace platform::tokenizers::detail
