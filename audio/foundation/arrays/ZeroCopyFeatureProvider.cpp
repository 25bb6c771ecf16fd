/*
 * Serves stored feature values by name and builds new providers out of the outputs of others.
 * Chaining looks up one output, moves the value it got into a dictionary under a new name and
 * wraps that in a provider, so one model's result can feed the next without its array being
 * copied. An absent output ends the chain with an empty optional instead of an error.
 */
#include "audio/foundation/arrays/ZeroCopyFeatureProvider.hpp"

#include <algorithm>

namespace corvandeli {

std::set<std::string> ZeroCopyFeatureProvider::featureNames() const {
    std::set<std::string> names;
    for (const auto& [name, value] : features_) names.insert(name);
    return names;
}

std::optional<platform::ml::MLFeatureValue>
ZeroCopyFeatureProvider::featureValue(std::string_view name) const {
    // The map's transparent comparison lets a string_view be looked up without building a
    // std::string.
    const auto it = features_.find(name);
    if (it == features_.end()) return std::nullopt;
    return it->second;
}

std::optional<ZeroCopyFeatureProvider>
ZeroCopyFeatureProvider::chain(const platform::ml::MLFeatureProvider& from, std::string_view outputName,
                               std::string to) {
    auto value = from.featureValue(outputName);
    if (!value) return std::nullopt;
    FeatureDictionary features;
    features.emplace(std::move(to), std::move(*value));
    return ZeroCopyFeatureProvider(std::move(features));
}

std::optional<ZeroCopyDiarizerFeatureProvider>
ZeroCopyDiarizerFeatureProvider::chain(const platform::ml::MLFeatureProvider& from,
                                       std::string_view outputName, std::string to,
                                       FeatureDictionary additionalFeatures) {
    auto value = from.featureValue(outputName);
    if (!value) return std::nullopt;
    // Overwrites an entry already stored under `to`; a plain emplace would keep the old one. The
    // dictionary was taken by value, so it can be changed and moved on from here.
    additionalFeatures.insert_or_assign(std::move(to), std::move(*value));
    return ZeroCopyDiarizerFeatureProvider(std::move(additionalFeatures));
}

std::vector<ZeroCopyDiarizerFeatureProvider>
ZeroCopyDiarizerFeatureProvider::batchProvider(const std::vector<platform::ml::MLFeatureValue>& waveforms,
                                               const std::vector<platform::ml::MLFeatureValue>& masks) {
    std::vector<ZeroCopyDiarizerFeatureProvider> providers;
    // Surplus entries of the longer list are ignored, and an empty list gives no providers.
    const auto n = std::min(waveforms.size(), masks.size());
    providers.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        providers.emplace_back(FeatureDictionary{{"waveform", waveforms[i]}, {"mask", masks[i]}});
    }
    return providers;
}

} // namespace corvandeli
