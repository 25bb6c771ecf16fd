#pragma once

// Feature providers over ready-made feature values: a prediction reads the stored values (and the
// arrays behind them) without any copy. Immutable after construction.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/MLFeatureValue.hpp"

namespace corvandeli {

using FeatureDictionary = std::map<std::string, platform::ml::MLFeatureValue, std::less<>>;

class ZeroCopyFeatureProvider : public platform::ml::MLFeatureProvider {
public:
    explicit ZeroCopyFeatureProvider(FeatureDictionary features) : features_(std::move(features)) {}

    [[nodiscard]] std::set<std::string> featureNames() const override;
    [[nodiscard]] std::optional<platform::ml::MLFeatureValue>
    featureValue(std::string_view name) const override;
    [[nodiscard]] const FeatureDictionary& features() const noexcept { return features_; }

    // One feature: the provider's value of `outputName` (the same value, not a copy) under `to`;
    // nothing when the provider has no such value.
    [[nodiscard]] static std::optional<ZeroCopyFeatureProvider>
    chain(const platform::ml::MLFeatureProvider& from, std::string_view outputName, std::string to);

private:
    FeatureDictionary features_;
};

class ZeroCopyDiarizerFeatureProvider : public ZeroCopyFeatureProvider {
public:
    using ZeroCopyFeatureProvider::ZeroCopyFeatureProvider;

    // `additionalFeatures` plus the provider's value of `outputName` under `to` (replacing an entry
    // of that name); nothing when the provider has no such value.
    [[nodiscard]] static std::optional<ZeroCopyDiarizerFeatureProvider>
    chain(const platform::ml::MLFeatureProvider& from, std::string_view outputName, std::string to,
          FeatureDictionary additionalFeatures);

    // One provider per (waveform, mask) pair, up to the shorter list, with the features "waveform"
    // and "mask".
    [[nodiscard]] static std::vector<ZeroCopyDiarizerFeatureProvider>
    batchProvider(const std::vector<platform::ml::MLFeatureValue>& waveforms,
                  const std::vector<platform::ml::MLFeatureValue>& masks);
};

} // namespace corvandeli
