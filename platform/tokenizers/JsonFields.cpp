/*
 * Looks up and type-checks JSON values, and turns each mismatch into a TokenizerError that carries
 * the file and key path. A caller extends a JsonWhere with child or element in step with its
 * descent into the JSON, then passes value and position to a require function, which returns
 * normally or throws through fail. The member lookups rest on optionalMember, so a null member
 * counts as absent in all of them.
 */
#include "platform/tokenizers/JsonFields.hpp"

#include <cmath>
#include <utility>

namespace platform::tokenizers::detail {

namespace {

const char* kindName(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::object:
        return "an object";
    case nlohmann::json::value_t::array:
        return "an array";
    case nlohmann::json::value_t::string:
        return "a string";
    case nlohmann::json::value_t::boolean:
        return "a Boolean";
    default:
        return "a number";
    }
}

} // namespace

JsonWhere JsonWhere::child(std::string_view name) const {
    // At the top level the key is empty, so "model" stays "model"; below it, "model" and "merges"
    // give "model.merges".
    return {file, key.empty() ? std::string(name) : key + "." + std::string(name)};
}

JsonWhere JsonWhere::element(std::size_t index) const {
    return {file, key + "[" + std::to_string(index) + "]"};
}

void JsonWhere::fail(TokenizerError::Kind kind, std::string detail) const {
    throw TokenizerError(kind, file, key, std::move(detail));
}

const nlohmann::json* optionalMember(const nlohmann::json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

const nlohmann::json& requiredMember(const nlohmann::json& object, std::string_view name,
                                     const JsonWhere& where) {
    const nlohmann::json* member = optionalMember(object, name);
    // A value that is not an object also ends here, since optionalMember gives nullptr for it.
    // fail does not return, so the dereference below never sees nullptr.
    if (member == nullptr) where.child(name).fail(TokenizerError::Kind::missingKey, "");
    return *member;
}

void requireObject(const nlohmann::json& value, const JsonWhere& where) {
    if (!value.is_object()) {
        where.fail(TokenizerError::Kind::invalidValue,
                   std::string("expected an object, found ") + kindName(value));
    }
}

void requireArray(const nlohmann::json& value, const JsonWhere& where) {
    if (!value.is_array()) {
        where.fail(TokenizerError::Kind::invalidValue,
                   std::string("expected an array, found ") + kindName(value));
    }
}

std::string requireString(const nlohmann::json& value, const JsonWhere& where) {
    if (!value.is_string()) {
        where.fail(TokenizerError::Kind::invalidValue,
                   std::string("expected a string, found ") + kindName(value));
    }
    return value.get<std::string>();
}

int64_t requireId(const nlohmann::json& value, const JsonWhere& where) {
    constexpr int64_t kLargestId = 2'147'483'647;
    if (value.is_number_unsigned() && value.get<uint64_t>() <= static_cast<uint64_t>(kLargestId)) {
        return static_cast<int64_t>(value.get<uint64_t>());
    }
    // is_number_integer also holds for unsigned numbers, so those above the limit come here; ones
    // beyond the int64_t range turn negative and are rejected with the rest.
    if (value.is_number_integer()) {
        const auto id = value.get<int64_t>();
        if (id >= 0 && id <= kLargestId) return id;
    } else if (value.is_number_float()) {
        const double id = value.get<double>();
        // Takes 5.0 as 5 and refuses 5.5. The range is checked before the cast, which is undefined
        // for a double that int64_t cannot hold.
        if (std::floor(id) == id && id >= 0.0 && id <= static_cast<double>(kLargestId)) {
            return static_cast<int64_t>(id);
        }
    }
    where.fail(TokenizerError::Kind::invalidValue,
               value.is_number() ? "expected a token id from 0 to 2147483647, found " + value.dump()
                                 : std::string("expected a token id, found ") + kindName(value));
}

bool optionalBool(const nlohmann::json& object, std::string_view name, const JsonWhere& where,
                  bool fallback) {
    const nlohmann::json* member = optionalMember(object, name);
    if (member == nullptr) return fallback;
    if (!member->is_boolean()) {
        where.child(name).fail(TokenizerError::Kind::invalidValue,
                               std::string("expected a Boolean, found ") + kindName(*member));
    }
    return member->get<bool>();
}

std::string typeOf(const nlohmann::json& object, const JsonWhere& where) {
    // Checked first, so that a non-object is reported as such and not as a missing "type".
    requireObject(object, where);
    return requireString(requiredMember(object, "type", where), where.child("type"));
}

} // namespace platform::tokenizers::detail
