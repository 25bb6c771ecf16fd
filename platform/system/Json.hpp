#pragma once

// JSON reading and writing on nlohmann-json, with the behaviour the stored formats and their
// readers expect from the platform's coder: decoding errors with a kind, a coding path and
// the platform's texts, and a writer with the platform encoder's layout and options.
//
// Reading a record:
//   static Segment fromJson(const nlohmann::json& value, const JsonPath& path) {
//       return {.text = decodeKey<std::string>(value, "text", path),
//               .words = decodeKey<std::vector<Word>>(value, "words", path),
//               .language = decodeKeyIfPresent<std::string>(value, "language", path)};
//   }
//   auto segment = decodeJson<Segment>(parseJson(text));

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::system {

// Where a value sits in a document: keys and array indices from the root. Extending a path
// shares its parent instead of copying it, so decoding deep documents stays cheap.
class JsonPath {
public:
    JsonPath() = default;
    [[nodiscard]] JsonPath key(std::string_view name) const;
    [[nodiscard]] JsonPath index(int64_t position) const;
    // "segments[2].words[0].start"; the empty text at the root.
    [[nodiscard]] std::string text() const;
    [[nodiscard]] bool isRoot() const noexcept { return last_ == nullptr; }

private:
    struct Component {
        std::shared_ptr<const Component> parent;
        std::variant<std::string, int64_t> step;
    };
    std::shared_ptr<const Component> last_;
};

// A document that does not decode to the expected shape. description() is
// "<coding path>: <debugDescription>", or the debugDescription alone at the root.
// For keyNotFound the coding path is that of the object that lacks the key.
class JsonDecodingError : public std::runtime_error {
public:
    enum class Kind { keyNotFound, typeMismatch, valueNotFound, dataCorrupted };
    JsonDecodingError(Kind kind, JsonPath codingPath, std::string debugDescription);
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const JsonPath& codingPath() const noexcept { return codingPath_; }
    [[nodiscard]] const std::string& debugDescription() const noexcept { return debugDescription_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    Kind kind_;
    JsonPath codingPath_;
    std::string debugDescription_;
};

// A value that JSON cannot hold (a non-finite number). Same description layout as above.
class JsonEncodingError : public std::runtime_error {
public:
    enum class Kind { invalidValue };
    JsonEncodingError(Kind kind, JsonPath codingPath, std::string debugDescription);
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const JsonPath& codingPath() const noexcept { return codingPath_; }
    [[nodiscard]] const std::string& debugDescription() const noexcept { return debugDescription_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    Kind kind_;
    JsonPath codingPath_;
    std::string debugDescription_;
};

// Parses one whole document (any value at the top). Malformed text, including invalid UTF-8 or
// trailing characters, or arrays and objects nested more than 512 deep, throws dataCorrupted
// "The given data was not valid JSON.".
[[nodiscard]] nlohmann::json parseJson(std::string_view text);

// Whether the arrays and objects of `text` nest more than `levels` deep, counting brackets outside
// strings: exact for valid JSON, and invalid text fails its parser whatever this finds. Readers
// check it first where values are copied or written back, which recurse once per level.
[[nodiscard]] bool nestsDeeperThan(std::string_view text, int levels);

// Declaration order follows the platform's option names, so designated initialisers read alike.
struct JsonWriteOptions {
    // Keys in the platform's order: letters without regard to case, digit runs by their value,
    // exact bytes breaking ties ("a2" < "a10" < "B"). Without it an nlohmann::json writes its
    // keys in byte order (that is how it stores them) and an nlohmann::ordered_json in
    // insertion order: use ordered_json where the order of insertion matters.
    bool sortedKeys = false;
    // Two-space indents, one member per line, " : " between key and value; empty containers
    // as "{\n\n}" and "[\n\n]". No final line break.
    bool prettyPrinted = false;
    // "/" is written as "\/" unless this is set.
    bool withoutEscapingSlashes = false;
    bool operator==(const JsonWriteOptions&) const = default;
};

// The encoder's text: compact by default ({"a":1,"b":"x"}); non-ASCII as UTF-8 (invalid
// sequences become U+FFFD), control characters escaped. Floating-point numbers are their
// shortest round-trip text without a ".0" on whole values (1.0 -> 1, 0.1 -> 0.1, 1e16 ->
// 1e+16). Throws JsonEncodingError for a NaN or infinite number.
[[nodiscard]] std::string writeJson(const nlohmann::json& value, const JsonWriteOptions& options = {});
[[nodiscard]] std::string writeJson(const nlohmann::ordered_json& value,
                                    const JsonWriteOptions& options = {});

// A float for a JSON document: the double nearest to the float's shortest text, so that the
// writer prints Float(0.1) as 0.1 (not 0.10000000149011612) and reading it back as a float
// gives the same float.
[[nodiscard]] double jsonNumber(float value);

// Raw-value enumerations decode through a specialisation of this trait:
//   template <> struct platform::system::JsonRawEnum<ChunkingStrategy> {
//       static constexpr std::string_view typeName = "ChunkingStrategy";
//       static std::optional<ChunkingStrategy> fromRaw(std::string_view raw);
//   };
// An unknown raw text is dataCorrupted
// "Cannot initialize ChunkingStrategy from invalid String value x".
// Integer raw values: add `using Raw = int64_t;` (or another integer type) and take it in
// fromRaw; the text then reads "... from invalid Int value 7".
template <typename E>
struct JsonRawEnum;

namespace detail {

template <typename T>
inline constexpr bool isOptional = false;
template <typename T>
inline constexpr bool isOptional<std::optional<T>> = true;
template <typename T>
inline constexpr bool isVector = false;
template <typename T>
inline constexpr bool isVector<std::vector<T>> = true;
template <typename T>
inline constexpr bool isStringMap = false;
template <typename T>
inline constexpr bool isStringMap<std::map<std::string, T>> = true;
template <typename T>
inline constexpr bool isStringMap<std::unordered_map<std::string, T>> = true;

// Keyed and unkeyed containers: a null value is valueNotFound, another kind typeMismatch.
void expectObject(const nlohmann::json& value, const JsonPath& path);
void expectArray(const nlohmann::json& value, const JsonPath& path);

std::string decodeString(const nlohmann::json& value, const JsonPath& path);
bool decodeBool(const nlohmann::json& value, const JsonPath& path);
int64_t decodeSigned(const nlohmann::json& value, const JsonPath& path, int64_t min, int64_t max,
                     std::string_view typeName);
uint64_t decodeUnsigned(const nlohmann::json& value, const JsonPath& path, uint64_t max,
                        std::string_view typeName);
double decodeDouble(const nlohmann::json& value, const JsonPath& path);
float decodeFloat(const nlohmann::json& value, const JsonPath& path);
[[noreturn]] void throwInvalidRawValue(std::string_view typeName, std::string_view rawTypeName,
                                       const JsonPath& path, std::string_view raw);

template <typename E>
struct RawOf {
    using type = std::string;
};
template <typename E>
requires requires {
    typename JsonRawEnum<E>::Raw;
}
struct RawOf<E> {
    using type = typename JsonRawEnum<E>::Raw;
};

template <typename I>
constexpr std::string_view integerTypeName() {
    if constexpr (std::is_signed_v<I>) {
        if constexpr (sizeof(I) == 8)
            return "Int";
        else if constexpr (sizeof(I) == 4)
            return "Int32";
        else if constexpr (sizeof(I) == 2)
            return "Int16";
        else
            return "Int8";
    } else {
        if constexpr (sizeof(I) == 8)
            return "UInt";
        else if constexpr (sizeof(I) == 4)
            return "UInt32";
        else if constexpr (sizeof(I) == 2)
            return "UInt16";
        else
            return "UInt8";
    }
}

template <typename>
inline constexpr bool unsupported = false;

} // namespace detail

// Decodes `value` itself as a T: std::string, bool, integers (a whole number that fits, also
// written as 3.0), double, float, std::optional (null gives nullopt), std::vector,
// std::map/unordered_map with text keys, nlohmann::json (as is), a raw-value enumeration
// (JsonRawEnum), or a type with `static T fromJson(const nlohmann::json&, const JsonPath&)`.
// `path` is where `value` sits, for the errors.
template <typename T>
[[nodiscard]] T decodeJson(const nlohmann::json& value, const JsonPath& path = {}) {
    if constexpr (std::is_same_v<T, nlohmann::json>) {
        return value;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return detail::decodeString(value, path);
    } else if constexpr (std::is_same_v<T, bool>) {
        return detail::decodeBool(value, path);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        return static_cast<T>(detail::decodeSigned(value, path, std::numeric_limits<T>::min(),
                                                   std::numeric_limits<T>::max(),
                                                   detail::integerTypeName<T>()));
    } else if constexpr (std::is_integral_v<T>) {
        return static_cast<T>(
            detail::decodeUnsigned(value, path, std::numeric_limits<T>::max(), detail::integerTypeName<T>()));
    } else if constexpr (std::is_same_v<T, double>) {
        return detail::decodeDouble(value, path);
    } else if constexpr (std::is_same_v<T, float>) {
        return detail::decodeFloat(value, path);
    } else if constexpr (detail::isOptional<T>) {
        if (value.is_null()) return std::nullopt;
        return decodeJson<typename T::value_type>(value, path);
    } else if constexpr (detail::isVector<T>) {
        detail::expectArray(value, path);
        T items;
        items.reserve(value.size());
        int64_t index = 0;
        for (const auto& item : value) {
            items.push_back(decodeJson<typename T::value_type>(item, path.index(index)));
            ++index;
        }
        return items;
    } else if constexpr (detail::isStringMap<T>) {
        detail::expectObject(value, path);
        T entries;
        for (const auto& [key, item] : value.items()) {
            entries.emplace(key, decodeJson<typename T::mapped_type>(item, path.key(key)));
        }
        return entries;
    } else if constexpr (requires { JsonRawEnum<T>::typeName; }) {
        using Raw = typename detail::RawOf<T>::type;
        const Raw raw = decodeJson<Raw>(value, path);
        const std::optional<T> decoded = JsonRawEnum<T>::fromRaw(raw);
        if (!decoded) {
            if constexpr (std::is_same_v<Raw, std::string>) {
                detail::throwInvalidRawValue(JsonRawEnum<T>::typeName, "String", path, raw);
            } else {
                detail::throwInvalidRawValue(JsonRawEnum<T>::typeName, detail::integerTypeName<Raw>(), path,
                                             std::to_string(raw));
            }
        }
        return *decoded;
    } else if constexpr (requires { T::fromJson(value, path); }) {
        return T::fromJson(value, path);
    } else {
        static_assert(detail::unsupported<T>, "no JSON decoding for this type");
    }
}

// The member `key` of the object `object` (at `path`) as a T. A missing key is keyNotFound
// `No value associated with key "<key>".`; a null member is valueNotFound unless T is an
// optional.
template <typename T>
[[nodiscard]] T decodeKey(const nlohmann::json& object, std::string_view key, const JsonPath& path = {}) {
    detail::expectObject(object, path);
    const auto member = object.find(key);
    if (member == object.end()) {
        throw JsonDecodingError(JsonDecodingError::Kind::keyNotFound, path,
                                "No value associated with key \"" + std::string(key) + "\".");
    }
    return decodeJson<T>(*member, path.key(key));
}

// As decodeKey, but a missing or null member gives nullopt.
template <typename T>
[[nodiscard]] std::optional<T> decodeKeyIfPresent(const nlohmann::json& object, std::string_view key,
                                                  const JsonPath& path = {}) {
    detail::expectObject(object, path);
    const auto member = object.find(key);
    if (member == object.end() || member->is_null()) return std::nullopt;
    return decodeJson<T>(*member, path.key(key));
}

} // namespace platform::system
