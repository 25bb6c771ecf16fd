/*
 * Reads, checks and writes JSON on top of nlohmann::json, with errors that say where in the
 * document they arose. Text goes through parseJson, which measures the nesting before the library
 * sees it and turns library exceptions into JsonDecodingError. The functions in detail then
 * convert single values, and throw with the given path when the kind or range is wrong. In the
 * other direction writeJson runs a Writer, which walks the document recursively and appends to one
 * string. JsonPath is an immutable chain whose parents are shared, so extending a path leaves the
 * shorter one usable.
 */
#include "platform/system/Json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/system/NumberText.hpp"

namespace platform::system {
namespace {

// Builds the text for what(): a problem at the root is described alone, one further down as
// "items[2].name: …". The errors also keep the description without the prefix.
std::string prefixed(const JsonPath& path, const std::string& debugDescription) {
    return path.isRoot() ? debugDescription : path.text() + ": " + debugDescription;
}

// The three number kinds are a detail of the library's storage and read the same to a user. The
// words are inserted into "but found … instead".
std::string_view foundDescription(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::string:
        return "a string";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
        return "a number";
    case nlohmann::json::value_t::boolean:
        return "bool";
    case nlohmann::json::value_t::object:
        return "a dictionary";
    case nlohmann::json::value_t::array:
        return "an array";
    case nlohmann::json::value_t::null:
        return "null";
    default:
        return "binary data";
    }
}

// The same checks for every scalar: null is a missing value, another kind a mismatch.
[[noreturn]] void throwWrongKind(std::string_view typeName, const nlohmann::json& value,
                                 const JsonPath& path) {
    if (value.is_null()) {
        throw JsonDecodingError(JsonDecodingError::Kind::valueNotFound, path,
                                "Expected " + std::string(typeName) + " value but found null instead.");
    }
    // For typeName "String" and the value 5 this reads "Expected to decode String but found a
    // number instead."
    throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, path,
                            "Expected to decode " + std::string(typeName) + " but found " +
                                std::string(foundDescription(value)) + " instead.");
}

std::string numberText(const nlohmann::json& value) {
    // is_number_integer also holds for unsigned values, so integers are printed digit by digit.
    // Going through double would change large ones such as 18446744073709551615.
    if (value.is_number_integer()) return value.dump();
    return swiftDescription(value.get<double>());
}

[[noreturn]] void throwDoesNotFit(std::string_view typeName, const nlohmann::json& value,
                                  const JsonPath& path) {
    // With typeName "UInt8" and the value 300 the text is "Parsed JSON number <300> does not fit
    // in UInt8."
    throw JsonDecodingError(JsonDecodingError::Kind::dataCorrupted, path,
                            "Parsed JSON number <" + numberText(value) + "> does not fit in " +
                                std::string(typeName) + ".");
}

bool isWhole(double value) {
    // The isfinite test is needed for infinity, which equals its own truncation.
    return std::isfinite(value) && std::trunc(value) == value;
}

// Copying, comparing and writing a document go down one call per level of nesting, so a
// document from outside could exhaust the stack with a few megabytes of brackets. The platform's
// reader refuses documents nested deeper than this.
constexpr int kMaximumNesting = 512;

} // namespace

// A single pass without recursion, so the check itself cannot exhaust the stack. With levels = 2,
// "[[1]]" passes and "[[[" is refused at its third bracket, closed or not. Going byte by byte is
// sound for UTF-8, whose multi-byte sequences contain no ASCII values. Whether brackets match is
// left to the parser.
bool nestsDeeperThan(std::string_view text, int levels) {
    int depth = 0;
    bool inText = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Brackets inside a string are content and must not count, so the scan follows where
        // strings begin and end.
        if (inText) {
            if (c == '\\')
                ++i; // the escaped character cannot end the text
            else if (c == '"')
                inText = false;
            continue;
        }
        if (c == '"') {
            inText = true;
        } else if (c == '[' || c == '{') {
            if (++depth > levels) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

namespace {

// ---- writing ----

// Keys in the platform encoder's sorted order (see JsonWriteOptions::sortedKeys).
bool keyPrecedes(std::string_view a, std::string_view b) {
    // Letters compare without regard to ASCII case and runs of digits by their numeric value, so
    // "item2" comes before "Item10". Bytes outside ASCII compare as they are.
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // Two positions are needed because equal numbers may differ in length: after "a007" and "a7"
    // they stand at 4 and 2.
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            size_t endA = i;
            size_t endB = j;
            while (endA < a.size() && isDigit(a[endA])) ++endA;
            while (endB < b.size() && isDigit(b[endB])) ++endB;
            std::string_view runA = a.substr(i, endA - i);
            std::string_view runB = b.substr(j, endB - j);
            // Leading zeros do not change the value. For a run of zeros find_first_not_of returns
            // npos, and the min turns that into the whole run, leaving an empty view that sorts as
            // the smallest number.
            runA.remove_prefix(std::min(runA.find_first_not_of('0'), runA.size()));
            runB.remove_prefix(std::min(runB.find_first_not_of('0'), runB.size()));
            // Without leading zeros the longer run is the larger number, and runs of equal length
            // compare like text. No conversion takes place, so a run of digits may be longer than
            // an integer type could hold.
            if (runA.size() != runB.size()) return runA.size() < runB.size();
            if (runA != runB) return runA < runB;
            i = endA;
            j = endB;
            continue;
        }
        // Compared as unsigned, so that bytes from 0x80 up sort after ASCII whether or not char is
        // signed.
        const auto ca = static_cast<unsigned char>(fold(a[i]));
        const auto cb = static_cast<unsigned char>(fold(b[j]));
        if (ca != cb) return ca < cb;
        ++i;
        ++j;
    }
    if (i < a.size() || j < b.size()) return j < b.size(); // the shorter rest comes first
    // Keys equal so far differ at most in case or leading zeros. Byte order decides, "A" before
    // "a" and "07" before "7", so distinct keys have a fixed order and identical ones yield false,
    // as sorting requires.
    return a < b;
}

// Length of the valid UTF-8 sequence starting at text[at], or 0 when it is not valid.
size_t validSequenceLength(std::string_view text, size_t at) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    // These bounds apply to the second byte, which some lead bytes restrict further. E0 9F BF, for
    // example, would spell U+07FF in three bytes although two suffice, so after E0 the second byte
    // starts at A0.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 could only begin overlong forms, and 80 to BF are continuation bytes. Neither can
    // lead a sequence, so they fall through to the 0 below.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;  // overlong
        if (lead == 0xED) high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;  // overlong
        if (lead == 0xF4) high = 0x8F; // above U+10FFFF
    } else {
        return 0;
    }
    // Has to come before the reads of the following bytes: a sequence cut off by the end of the
    // text would otherwise be read past it. The lead byte was read unchecked, so `at` must lie
    // inside the text.
    if (at + length > text.size()) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (size_t k = 2; k < length; ++k) {
        if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
    }
    return length;
}

// Where the writer is, kept on the stack and turned into a JsonPath only for an error.
struct WritePosition {
    // Points at the position held by the calling writeValue level and is valid while that call
    // runs. Null marks the root.
    const WritePosition* parent = nullptr;
    std::string_view key;
    // Negative for a member of an object, in which case `key` is the step.
    int64_t index = -1;

    JsonPath path() const {
        // Asks the parents first, so the steps are added from the root downwards.
        JsonPath result = parent ? parent->path() : JsonPath();
        if (!parent) return result;
        return index >= 0 ? result.index(index) : result.key(key);
    }
};

template <typename BasicJson>
class Writer {
public:
    explicit Writer(const JsonWriteOptions& options) : options_(options) {}

    // Moves the result out of the writer, so one Writer serves one document.
    std::string write(const BasicJson& value) {
        const WritePosition root;
        writeValue(value, root, 0);
        return std::move(out_);
    }

private:
    // `depth` is the level of this value; containers pass depth + 1 to their contents. `at` is
    // needed for errors and does not influence the output.
    void writeValue(const BasicJson& value, const WritePosition& at, int depth) {
        using Type = typename BasicJson::value_t;
        switch (value.type()) {
        case Type::null:
            out_ += "null";
            break;
        case Type::boolean:
            out_ += value.template get<bool>() ? "true" : "false";
            break;
        case Type::number_integer:
            out_ += std::to_string(value.template get<int64_t>());
            break;
        // Kept apart from the signed case because values above the int64_t maximum would come out
        // negative there.
        case Type::number_unsigned:
            out_ += std::to_string(value.template get<uint64_t>());
            break;
        case Type::number_float:
            writeDouble(value.template get<double>(), at);
            break;
        case Type::string:
            writeString(value.template get_ref<const std::string&>());
            break;
        case Type::array:
            writeArray(value, at, depth);
            break;
        case Type::object:
            writeObject(value, at, depth);
            break;
        default:
            throw JsonEncodingError(JsonEncodingError::Kind::invalidValue, at.path(),
                                    "Unable to encode binary data directly in JSON.");
        }
    }

    void writeDouble(double number, const WritePosition& at) {
        // JSON has no notation for infinities or NaN, so they are refused here, where the path is
        // known.
        if (!std::isfinite(number)) {
            throw JsonEncodingError(JsonEncodingError::Kind::invalidValue, at.path(),
                                    "Unable to encode Double." + swiftDescription(number) +
                                        " directly in JSON.");
        }
        std::string text = swiftDescription(number);
        // Whole numbers are written without a fraction: "3.0" becomes "3", while "1.5" stays. Read
        // back, such a number is an integer to the library, which decodeDouble accepts as well.
        if (text.ends_with(".0")) text.resize(text.size() - 2);
        out_ += text;
    }

    void writeString(std::string_view text) {
        static constexpr char hex[] = "0123456789abcdef";
        out_ += '"';
        for (size_t i = 0; i < text.size();) {
            const auto c = static_cast<unsigned char>(text[i]);
            // Valid sequences outside ASCII are copied unescaped. This branch moves `i` itself and
            // skips the increment at the end of the loop.
            if (c >= 0x80) {
                const size_t length = validSequenceLength(text, i);
                if (length == 0) {
                    out_ += "\xEF\xBF\xBD"; // U+FFFD for a byte that is not UTF-8
                    // Moves on by a single byte, so that a valid character right after a broken
                    // one is kept. A three-byte sequence cut after two bytes yields two
                    // replacement characters.
                    ++i;
                } else {
                    out_.append(text.substr(i, length));
                    i += length;
                }
                continue;
            }
            switch (c) {
            case '"':
                out_ += "\\\"";
                break;
            case '\\':
                out_ += "\\\\";
                break;
            case '/':
                // Both forms stand for the same character in JSON, so a reader gets the same
                // string either way.
                out_ += options_.withoutEscapingSlashes ? "/" : "\\/";
                break;
            case '\b':
                out_ += "\\b";
                break;
            case '\f':
                out_ += "\\f";
                break;
            case '\n':
                out_ += "\\n";
                break;
            case '\r':
                out_ += "\\r";
                break;
            case '\t':
                out_ += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out_ += "\\u00";
                    out_ += hex[c >> 4];
                    out_ += hex[c & 0xF];
                } else {
                    out_ += static_cast<char>(c);
                }
            }
            ++i;
        }
        out_ += '"';
    }

    void open(char bracket) {
        out_ += bracket;
        if (options_.prettyPrinted) out_ += '\n';
    }

    // Runs before an item, so no comma can trail the last one. The first item needs no line break
    // because open() has already written it.
    void separate(bool first, int depth) {
        if (!first) out_ += ',';
        if (options_.prettyPrinted) {
            if (!first) out_ += '\n';
            out_.append(static_cast<size_t>(2 * depth), ' ');
        }
    }

    // Breaks the line after the last item and indents to the level of the container itself. An
    // empty container therefore prints as its two brackets with a blank line between them when
    // prettyPrinted is set, and as "[]" or "{}" otherwise.
    void close(char bracket, int depth) {
        if (options_.prettyPrinted) {
            out_ += '\n';
            out_.append(static_cast<size_t>(2 * depth), ' ');
        }
        out_ += bracket;
    }

    void writeArray(const BasicJson& array, const WritePosition& at, int depth) {
        open('[');
        int64_t index = 0;
        for (const auto& item : array) {
            separate(index == 0, depth + 1);
            // The temporary position lives until the call returns, which covers the deeper levels
            // that point to it.
            writeValue(item, WritePosition{.parent = &at, .key = {}, .index = index}, depth + 1);
            ++index;
        }
        close(']', depth);
    }

    void writeObject(const BasicJson& object, const WritePosition& at, int depth) {
        // Pointers into the document, so that sorting moves no subtrees. The keys and values
        // belong to `object`, which must not change meanwhile.
        std::vector<std::pair<const std::string*, const BasicJson*>> members;
        members.reserve(object.size());
        for (auto it = object.begin(); it != object.end(); ++it) members.emplace_back(&it.key(), &it.value());
        // Without this option the container's own order is written: byte order of the keys for
        // nlohmann::json, insertion order for ordered_json.
        if (options_.sortedKeys) {
            std::stable_sort(members.begin(), members.end(),
                             [](const auto& x, const auto& y) { return keyPrecedes(*x.first, *y.first); });
        }
        open('{');
        bool first = true;
        for (const auto& [key, value] : members) {
            separate(first, depth + 1);
            first = false;
            writeString(*key);
            out_ += options_.prettyPrinted ? " : " : ":";
            writeValue(*value, WritePosition{.parent = &at, .key = *key, .index = -1}, depth + 1);
        }
        close('}', depth);
    }

    const JsonWriteOptions options_;
    std::string out_;
};

} // namespace

JsonPath JsonPath::key(std::string_view name) const {
    JsonPath path;
    // The new component refers to the existing chain and leaves it unchanged. Paths to siblings
    // thus share their parents, and extending a path costs one allocation for the component,
    // however deep it is.
    path.last_ = std::make_shared<const Component>(Component{last_, std::string(name)});
    return path;
}

JsonPath JsonPath::index(int64_t position) const {
    JsonPath path;
    // Stores the number as the other alternative of `step`, which is how text() tells an index
    // from a name.
    path.last_ = std::make_shared<const Component>(Component{last_, position});
    return path;
}

std::string JsonPath::text() const {
    // The chain leads from the last step to the root, so it is collected first and then walked
    // backwards. The raw pointers stay valid because last_ keeps the chain alive.
    std::vector<const Component*> steps;
    for (const Component* at = last_.get(); at; at = at->parent.get()) steps.push_back(at);
    std::string text;
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        if (const auto* name = std::get_if<std::string>(&(*it)->step)) {
            // A dot separates a name from what precedes it and is left out at the start; an index
            // needs none. The steps "items", 2 and "name" give "items[2].name".
            if (!text.empty()) text += '.';
            text += *name;
        } else {
            text += '[' + std::to_string(std::get<int64_t>((*it)->step)) + ']';
        }
    }
    return text;
}

// The base class is initialised before the members, so prefixed() reads the path and the
// description before they are moved from.
JsonDecodingError::JsonDecodingError(Kind kind, JsonPath codingPath, std::string debugDescription)
    : std::runtime_error(prefixed(codingPath, debugDescription)), kind_(kind),
      codingPath_(std::move(codingPath)), debugDescription_(std::move(debugDescription)) {}

JsonEncodingError::JsonEncodingError(Kind kind, JsonPath codingPath, std::string debugDescription)
    : std::runtime_error(prefixed(codingPath, debugDescription)), kind_(kind),
      codingPath_(std::move(codingPath)), debugDescription_(std::move(debugDescription)) {}

nlohmann::json parseJson(std::string_view text) {
    // Must precede the parse, which builds the nested document. 512 levels pass and the 513th
    // opening bracket is refused, with the same error as malformed text.
    if (nestsDeeperThan(text, kMaximumNesting)) {
        throw JsonDecodingError(JsonDecodingError::Kind::dataCorrupted, {},
                                "The given data was not valid JSON.");
    }
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) { // also a number beyond the range of double
        throw JsonDecodingError(JsonDecodingError::Kind::dataCorrupted, {},
                                "The given data was not valid JSON.");
    }
}

std::string writeJson(const nlohmann::json& value, const JsonWriteOptions& options) {
    return Writer<nlohmann::json>(options).write(value);
}

// Same writer, other container: without sortedKeys the members keep the order in which they were
// inserted.
std::string writeJson(const nlohmann::ordered_json& value, const JsonWriteOptions& options) {
    return Writer<nlohmann::ordered_json>(options).write(value);
}

double jsonNumber(float value) {
    if (!std::isfinite(value)) return value; // the writer refuses it with the path
    // Widening the float directly would expose its binary error: 0.1f becomes 0.10000000149… as a
    // double. The shortest text that identifies the float is "0.1", and reading that as a double
    // gives 0.1. That text has at most 15 characters, so the buffer suffices.
    char buffer[32];
    const auto shortest = std::to_chars(buffer, buffer + sizeof buffer, value);
    double widened = 0;
    std::from_chars(buffer, shortest.ptr, widened);
    return widened;
}

namespace detail {

void expectObject(const nlohmann::json& value, const JsonPath& path) {
    if (value.is_object()) return;
    // Null is caught here because a container has its own wording for it. throwWrongKind below
    // thus receives values of another kind that are not null.
    if (value.is_null()) {
        throw JsonDecodingError(JsonDecodingError::Kind::valueNotFound, path,
                                "Cannot get keyed decoding container -- found null value instead");
    }
    throwWrongKind("Dictionary<String, Any>", value, path);
}

void expectArray(const nlohmann::json& value, const JsonPath& path) {
    if (value.is_array()) return;
    if (value.is_null()) {
        throw JsonDecodingError(JsonDecodingError::Kind::valueNotFound, path,
                                "Cannot get unkeyed decoding container -- found null value instead");
    }
    throwWrongKind("Array<Any>", value, path);
}

std::string decodeString(const nlohmann::json& value, const JsonPath& path) {
    // The kind is tested before get(), which would otherwise throw the library's own exception,
    // without the path.
    if (!value.is_string()) throwWrongKind("String", value, path);
    return value.get<std::string>();
}

bool decodeBool(const nlohmann::json& value, const JsonPath& path) {
    // The numbers 0 and 1 are not accepted as booleans.
    if (!value.is_boolean()) throwWrongKind("Bool", value, path);
    return value.get<bool>();
}

// `min` and `max` are the limits of the target type, and the int64_t result lies within them, so
// the caller can narrow it without loss. The value may be stored in three ways, and each is
// compared in its own type before the conversion. `min` must be the negative of a power of two and
// `max` must not be negative.
int64_t decodeSigned(const nlohmann::json& value, const JsonPath& path, int64_t min, int64_t max,
                     std::string_view typeName) {
    // is_number_integer is also true for unsigned values. Without the second test a number above
    // the int64_t maximum would be converted, and change its value, before the comparison.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        const auto number = value.get<int64_t>();
        if (number < min || number > max) throwDoesNotFit(typeName, value, path);
        return number;
    }
    if (value.is_number_unsigned()) {
        const auto number = value.get<uint64_t>();
        // Compared as unsigned, so that 2^63 is recognised as too large before the cast.
        if (number > static_cast<uint64_t>(max)) throwDoesNotFit(typeName, value, path);
        return static_cast<int64_t>(number);
    }
    if (value.is_number_float()) {
        // -min is a power of two and exact as a double, unlike max.
        const auto number = value.get<double>();
        const double limit = -static_cast<double>(min);
        // For an 8-bit type limit is 128: -128.0 and 127.0 pass, 128.0 and 1.5 do not. For int64_t
        // a comparison with max would fail, because max rounds up to 2^63 as a double and would
        // let that value reach the cast.
        if (!isWhole(number) || number < -limit || number >= limit) throwDoesNotFit(typeName, value, path);
        return static_cast<int64_t>(number);
    }
    throwWrongKind(typeName, value, path);
}

uint64_t decodeUnsigned(const nlohmann::json& value, const JsonPath& path, uint64_t max,
                        std::string_view typeName) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<uint64_t>();
        if (number > max) throwDoesNotFit(typeName, value, path);
        return number;
    }
    if (value.is_number_integer()) throwDoesNotFit(typeName, value, path); // negative
    if (value.is_number_float()) {
        const auto number = value.get<double>();
        // max + 1 is a power of two and exact as a double.
        const double limit = static_cast<double>(max / 2 + 1) * 2.0;
        if (!isWhole(number) || number < 0 || number >= limit) throwDoesNotFit(typeName, value, path);
        return static_cast<uint64_t>(number);
    }
    throwWrongKind(typeName, value, path);
}

double decodeDouble(const nlohmann::json& value, const JsonPath& path) {
    // Integers are accepted too. Beyond 2^53 they may be rounded to the nearest double.
    if (!value.is_number()) throwWrongKind("Double", value, path);
    return value.get<double>();
}

float decodeFloat(const nlohmann::json& value, const JsonPath& path) {
    if (!value.is_number()) throwWrongKind("Float", value, path);
    // Read as a double first, so the range can be judged before narrowing: 3.5e38 is refused,
    // whereas 0.1 is rounded to the nearest float and a tiny 1e-50 becomes 0 without an error.
    const auto number = value.get<double>();
    // From half an ulp above the largest float on, the nearest float is infinity.
    if (std::fabs(number) >= 0x1.ffffffp+127) throwDoesNotFit("Float", value, path);
    return static_cast<float>(number);
}

void throwInvalidRawValue(std::string_view typeName, std::string_view rawTypeName, const JsonPath& path,
                          std::string_view raw) {
    // `raw` goes into the message without quotes: "Mode", "String" and "x" give "Cannot initialize
    // Mode from invalid String value x".
    throw JsonDecodingError(JsonDecodingError::Kind::dataCorrupted, path,
                            "Cannot initialize " + std::string(typeName) + " from invalid " +
                                std::string(rawTypeName) + " value " + std::string(raw));
}

} // namespace detail
} // namespace platform::system
