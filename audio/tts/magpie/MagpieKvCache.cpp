/*
 * Holds the decoder's per-layer state in a front set, which is read, and a back set, which is
 * written. A pass may start from zeros or from the prefill output, which is copied into the front
 * set. Each step then takes the front arrays as inputs; afterwards either the two sets are
 * swapped, when the step wrote into the back set, or the step's own outputs replace the front.
 * Layer i uses entry i of every array list and output-name table, so these must keep the same
 * order.
 */
#include "audio/tts/magpie/MagpieKvCache.hpp"

#include <cmath>
#include <cstring>

#include "audio/tts/magpie/MagpieError.hpp"

namespace corvandeli {

namespace ml = platform::ml;
using ml::MLMultiArray;
using ml::MLMultiArrayDataType;

// Entry i belongs to layer i. The last name has no number, so the names cannot be computed from
// the index. The value names follow the same pattern.
const std::array<std::string_view, 12> MagpieKvCache::keyOutputNames = {
    "new_k_1",  "new_k_3",  "new_k_5",  "new_k_7",  "new_k_9",  "new_k_11",
    "new_k_13", "new_k_15", "new_k_17", "new_k_19", "new_k_21", "new_k"};
const std::array<std::string_view, 12> MagpieKvCache::valueOutputNames = {
    "new_v_1",  "new_v_3",  "new_v_5",  "new_v_7",  "new_v_9",  "new_v_11",
    "new_v_13", "new_v_15", "new_v_17", "new_v_19", "new_v_21", "new_v"};
const std::array<std::string_view, 12> MagpieKvCache::positionOutputNames = {
    "var_169",  "var_339",  "var_509",  "var_679",  "var_849",  "var_1019",
    "var_1189", "var_1359", "var_1529", "var_1699", "var_1869", "var_2039"};
// These belong to the prefill model, not to the step. The numbers rise by 166 up to 1868, but the
// last is 1958, so the list has to be spelled out.
const std::array<std::string_view, 12> MagpieKvCache::prefillOutputNames = {
    "var_208",  "var_374",  "var_540",  "var_706",  "var_872",  "var_1038",
    "var_1204", "var_1370", "var_1536", "var_1702", "var_1868", "var_1958"};

namespace {

std::string shapeText(const std::vector<int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

// Each layer gets an array of its own, cleared at once because a new cache must start with
// position 0 and empty history.
std::vector<MLMultiArray> makeArrays(int64_t count, const std::vector<int64_t>& shape) {
    std::vector<MLMultiArray> arrays;
    arrays.reserve(static_cast<std::size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        arrays.emplace_back(shape, MLMultiArrayDataType::float16);
        MagpieKvCache::zeroFill(arrays.back());
    }
    return arrays;
}

std::optional<MLMultiArray> multiArray(const ml::MLFeatureProvider& outputs, std::string_view name) {
    const auto value = outputs.featureValue(name);
    if (!value) return std::nullopt;
    return value->multiArrayValue();
}

// A half-precision copy of `count` values starting at logical element `first` of `from` into the
// contiguous half array `to`, honouring the source's strides.
void copyHalves(const MLMultiArray& from, int64_t first, const MLMultiArray& to, int64_t count) {
    // The target is written as one dense run, so it must be contiguous and hold at least `count`
    // halves.
    auto* target = to.data<ml::Float16>();
    // In a contiguous array the logical index is also the storage index, so one block copy will
    // do, at 2 bytes per half.
    if (from.isContiguous()) {
        std::memcpy(target, from.data<ml::Float16>() + first, static_cast<std::size_t>(count) * 2);
        return;
    }
    const auto* source = from.data<ml::Float16>();
    // With padding or unusual strides, each logical index has to be translated to its place in
    // storage.
    for (int64_t i = 0; i < count; ++i) target[i] = source[from.storageOffsetOfLinear(first + i)];
}

} // namespace

MagpieKvCache::MagpieKvCache(int64_t numLayers, int64_t maxCacheLength, int64_t numHeads, int64_t headDim)
    : numLayers_(numLayers), maxCacheLength_(maxCacheLength), numHeads_(numHeads), headDim_(headDim) {
    // Checked before anything is allocated. The limit also guards the name tables, which are
    // indexed by layer without a further check.
    if (numLayers < 0 || numLayers > maxLayers)
        throw MagpieError::invalidConstants("num_decoder_layers " + std::to_string(numLayers) +
                                            " is outside 0...12");
    // Zero sizes pass this test; only negative ones are refused.
    if (maxCacheLength < 0 || numHeads < 0 || headDim < 0)
        throw MagpieError::invalidConstants("negative key-value cache size");
    const std::vector<int64_t> cacheShape{1, maxCacheLength, numHeads, headDim};
    const std::vector<int64_t> positionShape{1};
    cachesK_ = makeArrays(numLayers, cacheShape);
    cachesV_ = makeArrays(numLayers, cacheShape);
    positions_ = makeArrays(numLayers, positionShape);
    cachesKBack_ = makeArrays(numLayers, cacheShape);
    cachesVBack_ = makeArrays(numLayers, cacheShape);
    positionsBack_ = makeArrays(numLayers, positionShape);
}

// Entries are replaced by name, so one map can serve several steps. It has to be filled again
// after a swap, since its entries still refer to the previous front set.
void MagpieKvCache::addInputs(Inputs& inputs) const {
    for (int64_t i = 0; i < numLayers_; ++i) {
        const auto layer = std::to_string(i);
        const auto index = static_cast<std::size_t>(i);
        inputs.insert_or_assign("cache_k" + layer, ml::MLFeatureValue(cachesK_[index]));
        inputs.insert_or_assign("cache_v" + layer, ml::MLFeatureValue(cachesV_[index]));
        inputs.insert_or_assign("position" + layer, ml::MLFeatureValue(positions_[index]));
    }
}

// Pairs with addInputs: the step reads one set while writing the other, so its input is not
// overwritten during the run.
void MagpieKvCache::addOutputBackings(Backings& backings) const {
    for (int64_t i = 0; i < numLayers_; ++i) {
        const auto index = static_cast<std::size_t>(i);
        backings.insert_or_assign(std::string(keyOutputNames[index]), cachesKBack_[index]);
        backings.insert_or_assign(std::string(valueOutputNames[index]), cachesVBack_[index]);
        backings.insert_or_assign(std::string(positionOutputNames[index]), positionsBack_[index]);
    }
}

// Exchanges the vectors' storage without copying elements. Call it only after a step has filled
// the back set. If step 1 reads A and writes B, then after the swap step 2 reads B and writes A,
// overwriting the older state.
void MagpieKvCache::swapBuffers() noexcept {
    std::swap(cachesK_, cachesKBack_);
    std::swap(cachesV_, cachesVBack_);
    std::swap(positions_, positionsBack_);
}

// The path for steps that did not write into the back set; do not swap after it, or the stale back
// set would become current.
void MagpieKvCache::updateFromOutputs(const ml::MLFeatureProvider& outputs) {
    for (int64_t i = 0; i < numLayers_; ++i) {
        const auto index = static_cast<std::size_t>(i);
        auto key = multiArray(outputs, keyOutputNames[index]);
        if (!key)
            throw MagpieError::inferenceFailed("decoder_step", "missing K cache output key " +
                                                                   std::string(keyOutputNames[index]));
        auto value = multiArray(outputs, valueOutputNames[index]);
        if (!value)
            throw MagpieError::inferenceFailed("decoder_step", "missing V cache output key " +
                                                                   std::string(valueOutputNames[index]));
        auto position = multiArray(outputs, positionOutputNames[index]);
        if (!position)
            throw MagpieError::inferenceFailed("decoder_step", "missing position output key " +
                                                                   std::string(positionOutputNames[index]));
        // Assigned only once all three outputs are found, so a single layer never mixes old and
        // new state.
        cachesK_[index] = std::move(*key);
        cachesV_[index] = std::move(*value);
        positions_[index] = std::move(*position);
    }
}

// Layer 0 stands for all layers, which are expected to advance together.
int64_t MagpieKvCache::position() const {
    if (numLayers_ == 0) return 0;
    const auto& first = positions_.front();
    if (first.count() < 1) return 0;
    // The test below must come before the cast, as converting NaN or infinity to an integer is
    // undefined in C++. A fraction would be cut off.
    const double value = first.valueAt(0);
    // A position is a count the model wrote; anything else reads as 0 rather than as garbage.
    if (!std::isfinite(value) || value < 0) return 0;
    return static_cast<int64_t>(value);
}

// The leading dimension of 2 holds keys, then values. With length 4, 2 heads and size 3 per head,
// `elements` is 24: keys are logical elements 0 to 23, values 24 to 47. A failure at a later layer
// leaves the earlier ones already loaded.
void MagpieKvCache::loadFromPrefill(const ml::MLFeatureProvider& outputs, int64_t position) {
    const int64_t elements = maxCacheLength_ * numHeads_ * headDim_;
    const std::vector<int64_t> expected{2, 1, maxCacheLength_, numHeads_, headDim_};
    for (int64_t i = 0; i < numLayers_; ++i) {
        const auto index = static_cast<std::size_t>(i);
        const std::string name(prefillOutputNames[index]);
        const auto array = multiArray(outputs, name);
        if (!array)
            throw MagpieError::inferenceFailed("decoder_prefill", "missing prefill output key " + name);
        // The copy reads raw 2-byte halves, so another element type would be misread, not
        // converted.
        if (array->dataType() != MLMultiArrayDataType::float16)
            throw MagpieError::inferenceFailed("decoder_prefill",
                                               "prefill output " + name + " dtype is " +
                                                   std::to_string(static_cast<int32_t>(array->dataType())) +
                                                   ", expected fp16");
        // Guarantees 2 * `elements` values, which both copies below rely on.
        if (array->shape() != expected)
            throw MagpieError::inferenceFailed("decoder_prefill", "prefill output " + name +
                                                                      " has unexpected shape " +
                                                                      shapeText(array->shape()));
        copyHalves(*array, 0, cachesK_[index], elements);
        copyHalves(*array, elements, cachesV_[index], elements);
        MLMultiArray counter({1}, MLMultiArrayDataType::float16);
        // Half precision holds every whole number exactly only up to 2048; 2049 would be stored as
        // 2048.
        counter.data<ml::Float16>()[0] = ml::Float16(static_cast<float>(position));
        positions_[index] = std::move(counter);
    }
}

void MagpieKvCache::zeroFill(const MLMultiArray& array) {
    // A half with all bits clear is 0.0, so clearing 2 bytes per element is enough.
    if (array.dataType() == MLMultiArrayDataType::float16 && array.isContiguous()) {
        std::memset(array.dataPointer(), 0, static_cast<std::size_t>(array.count()) * 2);
        return;
    }
    // Other types and strided layouts go element by element, which leaves any padding between
    // elements untouched.
    for (int64_t i = 0; i < array.count(); ++i) array.setValueAt(i, 0.0);
}

} // namespace corvandeli
