#pragma once

// Feature values (what a model takes and returns by name) and feature providers.

#include "platform/ml/MLMultiArray.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

namespace platform::ml {

enum class MLFeatureType {
    invalid = 0,
    int64 = 1,
    doubleValue = 2,
    string = 3,
    image = 4,
    multiArray = 5,
    dictionary = 6,
    sequence = 7,
    state = 8,
};

class MLFeatureValue {
public:
    MLFeatureValue() = default; // invalid
    explicit MLFeatureValue(MLMultiArray array) : value_(std::move(array)) {}
    explicit MLFeatureValue(std::int64_t value) : value_(value) {}
    explicit MLFeatureValue(double value) : value_(value) {}
    explicit MLFeatureValue(std::string value) : value_(std::move(value)) {}

    [[nodiscard]] MLFeatureType type() const noexcept;
    // Each is empty when the value has another type. The array shares the stored elements.
    [[nodiscard]] std::optional<MLMultiArray> multiArrayValue() const;
    [[nodiscard]] std::optional<std::int64_t> int64Value() const;
    [[nodiscard]] std::optional<double> doubleValue() const;
    [[nodiscard]] std::optional<std::string> stringValue() const;

private:
    std::variant<std::monostate, std::int64_t, double, std::string, MLMultiArray> value_;
};

// A set of named features. Implementations used by several threads must be safe for reading.
class MLFeatureProvider {
public:
    virtual ~MLFeatureProvider() = default;
    [[nodiscard]] virtual std::set<std::string> featureNames() const = 0;
    // Nothing for a name the provider does not have (names compare exactly).
    [[nodiscard]] virtual std::optional<MLFeatureValue> featureValue(std::string_view name) const = 0;
};

class MLDictionaryFeatureProvider : public MLFeatureProvider {
public:
    MLDictionaryFeatureProvider() = default;
    explicit MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue, std::less<>> features)
        : features_(std::move(features)) {}

    [[nodiscard]] std::set<std::string> featureNames() const override;
    [[nodiscard]] std::optional<MLFeatureValue> featureValue(std::string_view name) const override;
    [[nodiscard]] const std::map<std::string, MLFeatureValue, std::less<>>& dictionary() const noexcept {
        return features_;
    }
    void set(std::string name, MLFeatureValue value) {
        features_.insert_or_assign(std::move(name), std::move(value));
    }

private:
    std::map<std::string, MLFeatureValue, std::less<>> features_;
};

} // namespace platform::ml
