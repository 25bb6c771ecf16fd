#pragma once

// The Magpie model's shape, as "constants.json" gives it. Each key is decoded on its own: a
// missing key, or a value that is not an integer of the field's range, takes the built-in default.

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvandeli {

struct MagpieModelConfig {
    int64_t dModel = 768;
    int64_t numDecoderLayers = 12;
    int64_t numHeads = 12;
    int64_t headDim = 64;
    int64_t numCodebooks = 8;
    int64_t numCodesPerCodebook = 2024;
    int64_t maxCacheLength = 512;
    int64_t maxTextLength = 256;
    int32_t audioBosId = 2016;
    int32_t audioEosId = 2017;
    int64_t speakerContextLength = 110;

    [[nodiscard]] static MagpieModelConfig builtInDefaults() noexcept { return {}; }

    // `object` must be a JSON object; throws MagpieError invalidConstants otherwise, with the text
    // "<name>: " and the reason.
    [[nodiscard]] static MagpieModelConfig fromJson(const nlohmann::json& object, std::string_view name);

    // Rejects shapes the engine cannot run: more decoder layers than the decoder step's inputs, more
    // codebooks than the local transformer's positions, a non-positive size, or a start or end code
    // outside the codebook. Throws MagpieError invalidConstants naming the key.
    void validate() const;

    bool operator==(const MagpieModelConfig&) const = default;
};

} // namespace corvandeli
