/*
 * Runs a compiled streaming model chunk by chunk while its recurrent state stays with the caller.
 * LSEENDInput holds the features, the mask and six state arrays and hands them to the model by
 * name. LSEENDModel::predict runs one step on them, puts the returned state arrays back into the
 * same input, and returns the probabilities of the frames after the warm-up. Repeated loadInputs
 * and predict calls on one input therefore continue one stream, and resetState starts a new one.
 * The sizes come from the config stored in the model's metadata.
 */
#include "audio/diarization/streaming/LSEENDModel.hpp"

#include "audio/diarization/streaming/LSEENDError.hpp"
#include "audio/foundation/arrays/ANEMemoryUtils.hpp"
#include "audio/foundation/arrays/MLArrayCache.hpp"
#include "audio/foundation/common/AppLogger.hpp"
#include "audio/foundation/hub/MLModelConfigurationUtils.hpp"
#include "audio/foundation/hub/Repo.hpp"

#include <algorithm>
#include <cstring>

namespace corvandeli {

namespace {

using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

constexpr const char* kStateInputs[] = {"enc_kv",     "enc_scale", "enc_conv_cache",
                                        "cnn_window", "dec_kv",    "dec_scale"};

MLMultiArray aligned(const std::vector<int64_t>& shape) {
    return ANEMemoryUtils::createAlignedArray(shape, MLMultiArrayDataType::float32, true);
}

// Shape and element type follow the source, but the new array has its own strides, which need not
// match; hence the stride-aware copy instead of one block copy.
MLMultiArray copyOf(const MLMultiArray& source) {
    auto copy = ANEMemoryUtils::createAlignedArray(source.shape(), source.dataType(), true);
    ANEMemoryUtils::strideAwareCopy(source, copy);
    return copy;
}

// Sized by the span of the storage rather than by count(), since padded strides spread the
// elements over more memory than their number. The array is const, yet its elements are written:
// constness covers the handle only.
void zero(const MLMultiArray& array) {
    std::memset(array.dataPointer(), 0,
                static_cast<size_t>(ANEMemoryUtils::spanElements(array) *
                                    platform::ml::elementSize(array.dataType())));
}

void copyInto(std::span<const float> values, const MLMultiArray& to) {
    // Checked before the first write, so a wrong size leaves the target as it was.
    if (std::ssize(values) != to.count()) {
        throw LSEENDError(LSEENDError::Kind::invalidInputSize,
                          "Input size mismatch: new=" + std::to_string(values.size()) +
                              " expected=" + std::to_string(to.count()));
    }
    // The values are packed, the array may not be: each linear index is mapped to its storage
    // offset.
    for (int64_t i = 0; i < to.count(); ++i) to.writeStorage(to.storageOffsetOfLinear(i), values[i]);
}

// Also formats shapes for the error messages, for example "[1, 10, 2]".
std::string stridesText(const std::vector<int64_t>& strides) {
    std::string text = "[";
    for (size_t i = 0; i < strides.size(); ++i) text += (i ? ", " : "") + std::to_string(strides[i]);
    return text + "]";
}

} // namespace

// The units are split evenly over the heads by integer division, so nHeads must not be zero. The
// decoder's array has an axis of maxNspks where the encoder's has 1. With a convDelay of 4, the
// last axis of cnnWindow is 8.
LSEENDState::LSEENDState(const LSEENDMetadata& m)
    : encRetKv(aligned({m.encNLayers, 1, m.nHeads, m.nUnits / m.nHeads, m.nUnits / m.nHeads})),
      encRetScale(aligned({m.encNLayers, 1})),
      encConvCache(aligned({m.encNLayers, 1, m.convKernelSize, m.nUnits})),
      cnnWindow(aligned({1, m.nUnits, 2 * m.convDelay})),
      decRetKv(aligned({m.decNLayers, m.maxNspks, m.nHeads, m.nUnits / m.nHeads, m.nUnits / m.nHeads})),
      decRetScale(aligned({m.decNLayers, 1})) {}

// Shapes are not checked, and the six parameters share one type, so swapped arguments would
// compile: callers must keep this order.
LSEENDState::LSEENDState(MLMultiArray encRetKv, MLMultiArray encRetScale, MLMultiArray encConvCache,
                         MLMultiArray cnnWindow, MLMultiArray decRetKv, MLMultiArray decRetScale)
    : encRetKv(std::move(encRetKv)), encRetScale(std::move(encRetScale)),
      encConvCache(std::move(encConvCache)), cnnWindow(std::move(cnnWindow)), decRetKv(std::move(decRetKv)),
      decRetScale(std::move(decRetScale)) {}

void LSEENDState::reset() {
    for (const auto* array : {&encRetKv, &encRetScale, &encConvCache, &cnnWindow, &decRetKv, &decRetScale}) {
        zero(*array);
    }
}

// The result shares no storage with this state, so later steps or a reset leave it unchanged.
LSEENDState LSEENDState::copy() const {
    return LSEENDState(copyOf(encRetKv), copyOf(encRetScale), copyOf(encConvCache), copyOf(cnnWindow),
                       copyOf(decRetKv), copyOf(decRetScale));
}

// Overwrites the elements of the arrays `to` already has and allocates none; `to` can be const
// because its handles stay the same.
void LSEENDState::copy(const LSEENDState& to) const {
    ANEMemoryUtils::strideAwareCopy(encRetKv, to.encRetKv);
    ANEMemoryUtils::strideAwareCopy(encRetScale, to.encRetScale);
    ANEMemoryUtils::strideAwareCopy(encConvCache, to.encConvCache);
    ANEMemoryUtils::strideAwareCopy(cnnWindow, to.cnnWindow);
    ANEMemoryUtils::strideAwareCopy(decRetKv, to.decRetKv);
    ANEMemoryUtils::strideAwareCopy(decRetScale, to.decRetScale);
}

// The feature length covers one chunk plus context on both sides: a chunkSize of 10, subsampling
// of 10 and contextSize of 7 give 9 * 10 + 14 + 1 = 105 rows. The mask has one entry per output
// frame, not per feature row.
LSEENDInput::LSEENDInput(const LSEENDMetadata& m, std::optional<LSEENDState> state)
    : state_(state ? std::move(*state) : LSEENDState(m)),
      melFeatures_({1, (m.chunkSize - 1) * m.subsampling + 2 * m.contextSize + 1, m.nMels},
                   MLMultiArrayDataType::float32),
      decoderMask_({m.chunkSize}, MLMultiArrayDataType::float32) {}

void LSEENDInput::loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                             std::optional<int64_t> warmupFrames) {
    copyInto(decoderMask, decoderMask_);
    copyInto(melFeatures, melFeatures_);
    // Counts zeros anywhere in the mask, while predict skips frames from the front, so the zeros
    // must lead: three zeros and then seven ones give 3. It is set last, only after both copies
    // succeeded.
    warmupFrames_ = warmupFrames.value_or(std::count(decoderMask.begin(), decoderMask.end(), 0.0f));
}

std::set<std::string> LSEENDInput::featureNames() const {
    return {"features",   "enc_kv", "enc_scale", "enc_conv_cache",
            "cnn_window", "dec_kv", "dec_scale", "valid_mask"};
}

// Looks the arrays up at the time of the call, so state set after one step is what the next one
// reads. The names must agree with featureNames; others give nullopt.
std::optional<MLFeatureValue> LSEENDInput::featureValue(std::string_view name) const {
    if (name == "features") return MLFeatureValue(melFeatures_);
    if (name == "valid_mask") return MLFeatureValue(decoderMask_);
    if (name == "enc_kv") return MLFeatureValue(state_.encRetKv);
    if (name == "enc_scale") return MLFeatureValue(state_.encRetScale);
    if (name == "enc_conv_cache") return MLFeatureValue(state_.encConvCache);
    if (name == "cnn_window") return MLFeatureValue(state_.cnnWindow);
    if (name == "dec_kv") return MLFeatureValue(state_.decRetKv);
    if (name == "dec_scale") return MLFeatureValue(state_.decRetScale);
    return std::nullopt;
}

LSEENDModel::LSEENDModel(const std::filesystem::path& modelURL, platform::ml::MLComputeUnits computeUnits) {
    platform::ml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    model_ = platform::ml::MLModel::load(modelURL, configuration);
    const auto& metadata = model_->modelDescription().userDefinedMetadata;
    const auto config = metadata.find("config");
    // Without the config no array size is known, so the model cannot be used.
    if (config == metadata.end()) {
        throw LSEENDError(LSEENDError::Kind::initializationFailed, "No `config` found in model metadata");
    }
    metadata_ = LSEENDMetadata::fromJson(config->second);
}

std::shared_ptr<LSEENDModel>
LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                                 const std::optional<std::filesystem::path>& cacheDirectory,
                                 platform::ml::MLComputeUnits computeUnits,
                                 const DownloadUtils::ProgressHandler&) {
    const auto base = cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    std::filesystem::create_directories(base);
    const auto repo = ModelNames::LSEEND::repo(variant);
    const auto repoFolder = base / folderName(repo);
    const auto fileName = ModelNames::LSEEND::fileName(variant, stepSize);
    const auto sub = subPath(repo);
    // The same relative path serves the local lookup and the download, so fetched files land where
    // the check looks for them.
    const std::string relPath = sub ? std::string(*sub) + "/" + fileName : fileName;
    const auto modelURL = repoFolder / relPath;
    // A model folder counts as there once its "coremldata.bin" is, as for the other loaders: an
    // interrupted download leaves the folder without it, and the download fetches what is missing.
    if (!std::filesystem::exists(modelURL / "coremldata.bin")) {
        static const AppLogger logger("LS-EEND Model");
        logger.info("Models not found in cache at " + modelURL.string() + "; downloading " + relPath + "…");
        DownloadUtils::downloadSubdirectory(repo, relPath, repoFolder);
        // Checked again because a download that returns without an error does not prove that this
        // file arrived.
        if (!std::filesystem::exists(modelURL / "coremldata.bin")) {
            throw LSEENDError(LSEENDError::Kind::initializationFailed,
                              "HF download completed but mlmodelc missing at " + modelURL.string() + ". " +
                                  "Expected HF path: " + relPath);
        }
    }
    return std::make_shared<LSEENDModel>(modelURL, computeUnits);
}

// The lock is held for the whole step. Since the state lives in the input, several streams can
// share one model, each with its own input, and their steps simply queue.
std::vector<float> LSEENDModel::predict(LSEENDInput& input) const {
    std::scoped_lock lock(mutex_);
    const auto out = model_->prediction(input);
    // The order matters: index 0 is read as the probabilities, and 1 to 6 go to the LSEENDState
    // constructor in its parameter order.
    const char* names[] = {"probs",          "enc_kv_new", "enc_scale_new", "enc_conv_cache_new",
                           "cnn_window_new", "dec_kv_new", "dec_scale_new"};
    std::vector<MLMultiArray> arrays;
    for (const char* name : names) {
        const auto value = out.featureValue(name);
        auto array = value ? value->multiArrayValue() : std::nullopt;
        // Thrown before the state is replaced, so a missing output leaves the input with its
        // previous state.
        if (!array) {
            throw LSEENDError(LSEENDError::Kind::inferenceFailed,
                              "Failed to extract predictions from CoreML model.");
        }
        arrays.push_back(std::move(*array));
    }
    // The outputs become the next step's inputs; nothing is copied.
    input.setState(LSEENDState(arrays[1], arrays[2], arrays[3], arrays[4], arrays[5], arrays[6]));

    const int64_t warmup = input.warmupFrames();
    const int64_t frames = metadata_.chunkSize - warmup;
    const int64_t speakers = metadata_.maxSpeakers;
    // The state has already advanced here: a chunk that is all warm-up returns nothing but still
    // counts as a step.
    if (frames <= 0 || speakers <= 0) return {};
    const auto& probs = arrays[0];
    const auto& strides = probs.strides();
    // The read loop below steps through the speakers by adding 1 to the offset, and takes
    // strides[1] as the distance between frames.
    if (strides.size() < 2 || strides.back() != 1) {
        throw LSEENDError(
            LSEENDError::Kind::inferenceFailed,
            "Probs innermost stride must be 1. CoreML model produced strides: " + stridesText(strides) + ".");
    }
    // The sizes come from the model's config text, the array from its program: a config that
    // promises more frames or speakers than the output holds must not read past it.
    const auto& shape = probs.shape();
    // The highest storage offset the output holds. A packed [1, 10, 2] array with strides [20, 2,
    // 1] gives 0 + 9 * 2 + 1 = 19; an empty axis gives -1, which refuses the read.
    int64_t lastElement = 0;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] < 1) {
            lastElement = -1;
            break;
        }
        lastElement += (shape[i] - 1) * strides[i];
    }
    int64_t lastRead = 0;
    // Computes the offset of the last speaker in the last frame of the full chunk. For 10 frames
    // at stride 2, two speakers give 19, which fits, and three give 20, which throws. The checked
    // arithmetic keeps a huge config value from wrapping round to a small offset.
    if (__builtin_mul_overflow(metadata_.chunkSize - 1, strides[1], &lastRead) ||
        __builtin_add_overflow(lastRead, speakers - 1, &lastRead) || lastRead > lastElement) {
        throw LSEENDError(LSEENDError::Kind::inferenceFailed,
                          "Probs output of shape " + stridesText(shape) + " does not hold " +
                              std::to_string(metadata_.chunkSize) + " frames of " + std::to_string(speakers) +
                              " speakers.");
    }
    std::vector<float> result(static_cast<size_t>(frames * speakers));
    for (int64_t r = 0; r < frames; ++r) {
        // Output row r is model row warmup + r: with a warm-up of 3 and a stride of 2, the first
        // row starts at offset 6. The result itself is packed, without the array's padding.
        const int64_t base = (warmup + r) * strides[1];
        for (int64_t s = 0; s < speakers; ++s) {
            result[static_cast<size_t>(r * speakers + s)] = static_cast<float>(probs.readStorage(base + s));
        }
    }
    return result;
}

} // namespace corvandeli
