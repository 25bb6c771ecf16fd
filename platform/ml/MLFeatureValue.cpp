/*
 * Reads a tagged value back by type and looks values up by name. type() and the typed getters
 * consult the same variant, so at most one getter returns something for a given value. The
 * dictionary provider answers both of its queries from one ordered map and hands out copies.
 */
#include "platform/ml/MLFeatureValue.hpp"

namespace platform::ml {

MLFeatureType MLFeatureValue::type() const noexcept {
    // The cases are positions in the variant's type list, not enumerator values: an MLMultiArray
    // sits at index 4 but reports multiArray, which is 5. Reordering the variant's alternatives
    // means changing these cases too.
    switch (value_.index()) {
    case 1:
        return MLFeatureType::int64;
    case 2:
        return MLFeatureType::doubleValue;
    case 3:
        return MLFeatureType::string;
    case 4:
        return MLFeatureType::multiArray;
    default:
        return MLFeatureType::invalid;
    }
}

std::optional<MLMultiArray> MLFeatureValue::multiArrayValue() const {
    if (const auto* a = std::get_if<MLMultiArray>(&value_)) return *a;
    return std::nullopt;
}

std::optional<std::int64_t> MLFeatureValue::int64Value() const {
    if (const auto* v = std::get_if<std::int64_t>(&value_)) return *v;
    return std::nullopt;
}

std::optional<double> MLFeatureValue::doubleValue() const {
    if (const auto* v = std::get_if<double>(&value_)) return *v;
    return std::nullopt;
}

std::optional<std::string> MLFeatureValue::stringValue() const {
    if (const auto* v = std::get_if<std::string>(&value_)) return *v;
    return std::nullopt;
}

std::set<std::string> MLDictionaryFeatureProvider::featureNames() const {
    std::set<std::string> names;
    for (const auto& [name, value] : features_) names.insert(name);
    return names;
}

std::optional<MLFeatureValue> MLDictionaryFeatureProvider::featureValue(std::string_view name) const {
    // The map's std::less<> comparator lets find compare the string_view directly, without
    // building a std::string.
    const auto it = features_.find(name);
    if (it == features_.end()) return std::nullopt;
    return it->second;
}

} // namespace platform::ml
