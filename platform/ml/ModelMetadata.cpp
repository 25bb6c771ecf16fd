/*
 * Turns JSON text describing a model into an MLModelDescription. parseModelMetadata checks the
 * nesting, parses, unwraps a list to its first element and reads the input, output and state lists
 * through features, which calls feature for each entry. The small readers below it let a value
 * appear either as plain JSON or as a string holding it. Parsing runs without exceptions: bad text
 * shows up as a discarded value, which is turned into an MLModelError naming the place. Nothing is
 * kept between calls.
 */
#include "platform/ml/ModelMetadata.hpp"

#include "platform/ml/MLModelError.hpp"
#include "platform/system/Json.hpp"

#include <nlohmann/json.hpp>

namespace platform::ml {
namespace {

using nlohmann::json;

// Real files nest a few levels; values nested without end would exhaust the stack when they are
// copied or written out, which is done recursively.
constexpr int kMaxNesting = 64;

// Callers carry on as if their check had held, reading the value right after it, so this must not
// return.
[[noreturn]] void corrupt(const std::string& where, const std::string& what) {
    throw MLModelError(MLModelError::Kind::corrupt, where + ": " + what);
}

// Values are written as strings ("1", "[1, 10]") but plain JSON is accepted too.
std::string text(const json& object, const char* key) {
    // A missing key and a null both give an empty string. Other values are written out as JSON, so
    // a plain 1 reads the same as "1".
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

// True for a boolean true, a non-zero integer, "1" and "true". Anything else, such as a missing
// key, "True" or 1.5, counts as false and is not an error.
bool flag(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number_integer()) return it->get<std::int64_t>() != 0;
    const std::string s = text(object, key);
    return s == "1" || s == "true";
}

// Parses `text` (discarded when it is not JSON); values nested more than kMaxNesting deep fail
// as `what` (corrupt in `where`).
json parseWithinNesting(std::string_view text, const std::string& where, const std::string& what) {
    // Comes before the parse, so a document that is too deep is never built, copied or written
    // out.
    if (platform::system::nestsDeeperThan(text, kMaxNesting))
        corrupt(where, what + " nested more than " + std::to_string(kMaxNesting) + " deep");
    return json::parse(text, nullptr, false);
}

// A string is parsed, so "[1, 10]" gives the same array as a plain [1, 10]. A missing key gives
// null, which dims reads as an empty shape.
json embedded(const json& object, const char* key, const std::string& where) {
    const auto it = object.find(key);
    if (it == object.end()) return json();
    if (!it->is_string()) return *it;
    // A document of its own, limited as the file is: it is copied too.
    const json parsed =
        parseWithinNesting(it->get<std::string>(), where, std::string("'") + key + "' holds values");
    if (parsed.is_discarded()) corrupt(where, std::string("'") + key + "' is not valid JSON");
    return parsed;
}

std::vector<std::int64_t> dims(const json& value, const std::string& where) {
    std::vector<std::int64_t> out;
    if (value.is_null()) return out;
    if (!value.is_array()) corrupt(where, "a shape is not a list");
    for (const auto& d : value) {
        // Zero is allowed. An unsigned value beyond the int64 range turns negative in the
        // conversion, so the same test refuses it.
        if (!d.is_number_integer() || d.get<std::int64_t>() < 0)
            corrupt(where, "a shape holds an invalid size");
        out.push_back(d.get<std::int64_t>());
    }
    return out;
}

MLMultiArrayDataType dataType(const std::string& name, const std::string& where) {
    if (name == "Float32") return MLMultiArrayDataType::float32;
    if (name == "Float16") return MLMultiArrayDataType::float16;
    if (name == "Int32") return MLMultiArrayDataType::int32;
    if (name == "Double" || name == "Float64") return MLMultiArrayDataType::float64;
    if (name == "Int8") return MLMultiArrayDataType::int8;
    // Reported as unsupported and not as corrupt, since the text may be well formed and merely
    // name a type that is not handled.
    throw MLModelError(MLModelError::Kind::unsupported, where + ": unsupported data type '" + name + "'");
}

MLFeatureType featureType(const std::string& name) {
    if (name == "MultiArray") return MLFeatureType::multiArray;
    if (name == "State") return MLFeatureType::state;
    if (name == "Int64") return MLFeatureType::int64;
    if (name == "Double") return MLFeatureType::doubleValue;
    if (name == "String") return MLFeatureType::string;
    if (name == "Image") return MLFeatureType::image;
    if (name == "Dictionary") return MLFeatureType::dictionary;
    if (name == "Sequence") return MLFeatureType::sequence;
    // An unknown feature type is not an error, unlike an unknown data type: the feature is kept as
    // invalid.
    return MLFeatureType::invalid;
}

MLFeatureDescription feature(const json& entry, const std::string& fileName) {
    if (!entry.is_object()) corrupt(fileName, "a feature entry is not an object");
    MLFeatureDescription d;
    d.name = text(entry, "name");
    const std::string where = fileName + " feature '" + d.name + "'";
    if (d.name.empty()) corrupt(fileName, "a feature has no name");
    d.type = featureType(text(entry, "type"));
    d.isOptional = flag(entry, "isOptional");
    d.shortDescription = text(entry, "shortDescription");
    // For other types a shape or data type is not looked at, so a bad one there does no harm.
    if (d.type != MLFeatureType::multiArray && d.type != MLFeatureType::state) return d;
    const auto shape = dims(embedded(entry, "shape", where), where);
    const auto type = dataType(text(entry, "dataType"), where);
    if (d.type == MLFeatureType::state) {
        d.stateConstraint = MLStateConstraint{shape, type};
        return d;
    }
    MLMultiArrayConstraint c;
    c.shape = shape;
    c.dataType = type;
    // Without the flag, ranges and lists of shapes are ignored. With it both texts are parsed, so
    // malformed JSON in either fails, and the ranges win when both are present.
    if (flag(entry, "hasShapeFlexibility")) {
        const json ranges = embedded(entry, "shapeRange", where);
        const json enumerated = embedded(entry, "enumeratedShapes", where);
        if (ranges.is_array() && !ranges.empty()) {
            c.shapeConstraint.type = MLMultiArrayShapeConstraint::Type::range;
            for (const auto& r : ranges) {
                if (!r.is_array() || r.size() != 2 || !r[0].is_number_integer() || !r[1].is_number_integer())
                    corrupt(where, "a shape range is not a [lower, upper] pair");
                c.shapeConstraint.sizeRangeForDimension.push_back(
                    {r[0].get<std::int64_t>(), r[1].get<std::int64_t>()});
            }
            // The lower bounds stand in for a missing default shape: ranges [[1, 10], [4, 4]] give
            // {1, 4}.
            if (c.shape.empty())
                for (const auto& r : c.shapeConstraint.sizeRangeForDimension) c.shape.push_back(r.lower);
        } else if (enumerated.is_array() && !enumerated.empty()) {
            c.shapeConstraint.type = MLMultiArrayShapeConstraint::Type::enumerated;
            for (const auto& s : enumerated) c.shapeConstraint.enumeratedShapes.push_back(dims(s, where));
            if (c.shape.empty()) c.shape = c.shapeConstraint.enumeratedShapes.front();
        }
    }
    d.multiArrayConstraint = std::move(c);
    return d;
}

std::vector<MLFeatureDescription> features(const json& object, const char* key, const std::string& fileName) {
    std::vector<MLFeatureDescription> out;
    const auto it = object.find(key);
    // A missing list means no features of that kind, while a value that is not a list is corrupt.
    if (it == object.end()) return out;
    if (!it->is_array()) corrupt(fileName, std::string("'") + key + "' is not a list");
    for (const auto& entry : *it) out.push_back(feature(entry, fileName));
    return out;
}

} // namespace

MLModelDescription parseModelMetadata(std::string_view jsonText, const std::string& fileName) {
    json root = parseWithinNesting(jsonText, fileName, "values");
    if (root.is_discarded()) corrupt(fileName, "not valid JSON");
    if (root.is_array()) {
        if (root.empty()) corrupt(fileName, "empty list");
        // The assignment takes its argument by value, so the element is copied before the list
        // that owns it is dropped. Later elements are ignored.
        root = root[0];
    }
    if (!root.is_object()) corrupt(fileName, "not a JSON object");
    MLModelDescription d;
    d.inputs = features(root, "inputSchema", fileName);
    d.outputs = features(root, "outputSchema", fileName);
    d.states = features(root, "stateSchema", fileName);
    d.author = text(root, "author");
    d.license = text(root, "license");
    d.shortDescription = text(root, "shortDescription");
    d.versionString = text(root, "version");
    // Anything but an object is passed over without an error. Values that are not strings are kept
    // as their JSON text, so 24000 becomes "24000".
    if (const auto it = root.find("userDefinedMetadata"); it != root.end() && it->is_object()) {
        for (const auto& [key, value] : it->items())
            d.userDefinedMetadata[key] = value.is_string() ? value.get<std::string>() : value.dump();
    }
    return d;
}

} // namespace platform::ml
