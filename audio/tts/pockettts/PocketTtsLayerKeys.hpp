#pragma once

// The outputs of the conditioning and transformer step models, found in their descriptions by
// shape and by the numbers in their names: one key-value cache and one position per layer, and
// for the transformer step its transformer output and end-of-speech logit.
//
//   const auto keys = PocketTtsLayerKeys::discover(model.modelDescription(), true, 6, "flowlm_step");

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/MLModelDescription.hpp"

namespace corvandeli {

struct PocketTtsLayerKeys {
    class DiscoveryError : public std::runtime_error {
    public:
        // Declaration order is the order of the cases.
        enum class Kind { shapeMismatch, positionMismatch, missingFlowLMOutputs };

        [[nodiscard]] static DiscoveryError shapeMismatch(std::string modelName, int64_t expectedLayers,
                                                          int64_t actualCaches);
        [[nodiscard]] static DiscoveryError positionMismatch(std::string modelName, int64_t cacheCount,
                                                             int64_t positionCount);
        [[nodiscard]] static DiscoveryError missingFlowLMOutputs(std::string modelName, bool hasTransformer,
                                                                 bool hasEos);

        [[nodiscard]] Kind kind() const noexcept { return kind_; }
        [[nodiscard]] const std::string& modelName() const noexcept { return modelName_; }
        [[nodiscard]] std::string description() const { return what(); }

    private:
        DiscoveryError(Kind kind, std::string modelName, const std::string& text);
        Kind kind_;
        std::string modelName_;
    };

    std::vector<std::string> cacheKeys;    // one per layer, in layer order
    std::vector<std::string> positionKeys; // one per layer, in number order
    std::optional<std::string> transformerOut;
    std::optional<std::string> eosLogit;

    // Reads only the description; never runs the model. `requireFlowLMOutputs` asks for the
    // transformer output and end-of-speech logit, which are left absent otherwise.
    [[nodiscard]] static PocketTtsLayerKeys discover(const platform::ml::MLModelDescription& description,
                                                     bool requireFlowLMOutputs, int64_t expectedLayers,
                                                     const std::string& modelName);
};

namespace PocketTtsOutputShapes {
inline const std::vector<int64_t> cacheOutputShape = {2, 1, 512, 16, 64};
inline const std::vector<int64_t> positionOutputShape = {1};
inline const std::vector<int64_t> transformerOutputShape = {1, 1, 1024};
inline const std::vector<int64_t> eosOutputShape = {1, 1, 1};
inline const std::vector<int64_t> mimiAudioOutputShape = {1, 1, 1920};
} // namespace PocketTtsOutputShapes

namespace detail {
// The layer index of a cache output "new_cache_<N>_...": (N - 1) / 2 truncated; nullopt when the
// name has no readable N.
[[nodiscard]] std::optional<int64_t> cacheLayerIndex(std::string_view name);
// The number written by the run of numeric characters that ends the name; nullopt when the run
// is empty or is not a decimal 64-bit integer in ASCII digits.
[[nodiscard]] std::optional<int64_t> trailingNumber(std::string_view name);
// Sorts by cache layer index (cacheOrder) or trailing number (otherwise), names without one
// last, equal keys by text.
void sortInCacheOrder(std::vector<std::string>& names);
void sortInNumberOrder(std::vector<std::string>& names);
} // namespace detail

} // namespace corvandeli
