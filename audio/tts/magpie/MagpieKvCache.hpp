#pragma once

// The decoder's attention state for one synthesis pass: per layer a key cache, a value cache and a
// position counter, all half precision, fed to every decoder step and returned by it. The arrays
// are double-buffered so that a step writes its new state straight into the back set (output
// backings) and a swap makes it current; when the runtime refuses backings, the step's fresh
// outputs replace the front set instead.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/MLFeatureValue.hpp"
#include "platform/ml/MLMultiArray.hpp"

namespace corvandeli {

class MagpieKvCache {
public:
    // The output-name tables end at 12 layers: the decoder step has no more.
    static constexpr int64_t maxLayers = 12;
    static const std::array<std::string_view, 12> keyOutputNames;
    static const std::array<std::string_view, 12> valueOutputNames;
    static const std::array<std::string_view, 12> positionOutputNames;
    static const std::array<std::string_view, 12> prefillOutputNames;
    static constexpr std::string_view hiddenOutputName = "input";

    // Zero-filled arrays, [1, maxCacheLength, numHeads, headDim] and [1] for the positions.
    // Throws MagpieError invalidConstants for more than 12 layers or a negative size, and the
    // runtime's error when an array cannot be made.
    MagpieKvCache(int64_t numLayers, int64_t maxCacheLength, int64_t numHeads, int64_t headDim);

    using Inputs = std::map<std::string, platform::ml::MLFeatureValue, std::less<>>;
    using Backings = std::map<std::string, platform::ml::MLMultiArray, std::less<>>;

    // "cache_k<i>", "cache_v<i>", "position<i>" for each layer, the front arrays.
    void addInputs(Inputs& inputs) const;
    // The back arrays under the decoder step's output names.
    void addOutputBackings(Backings& backings) const;
    void swapBuffers() noexcept;
    // The front arrays become the step's own outputs (no copy). Throws MagpieError
    // inferenceFailed ("decoder_step", "missing K cache output key <name>", ...) at the first
    // missing output; earlier layers stay updated.
    void updateFromOutputs(const platform::ml::MLFeatureProvider& outputs);
    // The positions already filled: 0 without layers, else position 0 read as a float.
    [[nodiscard]] int64_t position() const;
    // Copies each layer's [2, 1, maxCacheLength, numHeads, headDim] half-precision output into the
    // front caches and sets every position to `position`. Throws MagpieError inferenceFailed
    // ("decoder_prefill", ...) for a missing output, another element type or another shape.
    void loadFromPrefill(const platform::ml::MLFeatureProvider& outputs, int64_t position);

    // Every element set to zero (one memory clear for a contiguous half array).
    static void zeroFill(const platform::ml::MLMultiArray& array);

    [[nodiscard]] const std::vector<platform::ml::MLMultiArray>& cachesK() const noexcept { return cachesK_; }
    [[nodiscard]] const std::vector<platform::ml::MLMultiArray>& cachesV() const noexcept { return cachesV_; }
    [[nodiscard]] const std::vector<platform::ml::MLMultiArray>& positions() const noexcept {
        return positions_;
    }
    [[nodiscard]] const std::vector<platform::ml::MLMultiArray>& cachesKBack() const noexcept {
        return cachesKBack_;
    }
    [[nodiscard]] bool useOutputBackings() const noexcept { return useOutputBackings_; }
    void setUseOutputBackings(bool value) noexcept { useOutputBackings_ = value; }
    [[nodiscard]] int64_t numLayers() const noexcept { return numLayers_; }
    [[nodiscard]] int64_t maxCacheLength() const noexcept { return maxCacheLength_; }
    [[nodiscard]] int64_t numHeads() const noexcept { return numHeads_; }
    [[nodiscard]] int64_t headDim() const noexcept { return headDim_; }

private:
    std::vector<platform::ml::MLMultiArray> cachesK_;
    std::vector<platform::ml::MLMultiArray> cachesV_;
    std::vector<platform::ml::MLMultiArray> positions_;
    bool useOutputBackings_ = true;
    std::vector<platform::ml::MLMultiArray> cachesKBack_;
    std::vector<platform::ml::MLMultiArray> cachesVBack_;
    std::vector<platform::ml::MLMultiArray> positionsBack_;
    int64_t numLayers_;
    int64_t maxCacheLength_;
    int64_t numHeads_;
    int64_t headDim_;
};

} // namespace corvandeli
