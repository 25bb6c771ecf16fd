/*
 * Loads a compiled Sortformer model and runs single prediction steps on it. Both loaders check the
 * configuration first, time the load and hand the model to the constructor, which allocates the
 * six input arrays through one shared memory optimizer. Each step overwrites those arrays with its
 * chunk, FIFO and speaker cache, wraps them as named features, and copies the outputs it finds
 * into plain vectors. The arrays are shared state, so two steps must not overlap, even on copies
 * of the object.
 */
#include "audio/diarization/streaming/SortformerModels.hpp"

#include "audio/diarization/streaming/SortformerError.hpp"
#include "audio/foundation/arrays/MLArrayCache.hpp"
#include "audio/foundation/common/AppLogger.hpp"
#include "audio/foundation/hub/MLModelConfigurationUtils.hpp"
#include "audio/foundation/hub/ModelNames.hpp"
#include "audio/foundation/hub/Repo.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

namespace corvandeli {

namespace {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// Built on the first call, so it does not depend on the order in which static objects of other
// translation units are initialised.
const AppLogger& modelsLogger() {
    static const AppLogger logger("SortformerModels");
    return logger;
}

std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// Looks up one named output and treats a wrong element type like a missing one. Both give nullopt,
// which lets runMainModel try another name or type before it gives up.
std::optional<MLMultiArray> outputOf(const MLDictionaryFeatureProvider& out, const char* name,
                                     MLMultiArrayDataType type) {
    const auto value = out.featureValue(name);
    if (!value) return std::nullopt;
    auto array = value->multiArrayValue();
    if (!array || array->dataType() != type) return std::nullopt;
    return array;
}

// The value is narrowed to 32 bits first because the length arrays are int32. Passing it on as a
// double loses nothing, since a double holds every int32 exactly.
void storeLength(const MLMultiArray& array, int64_t value) {
    array.writeStorage(0, static_cast<double>(static_cast<int32_t>(value)));
}

// The sizes are checked before the input arrays are shaped from them.
std::shared_ptr<platform::ml::MLModel> afterSizeCheck(const SortformerConfig& config,
                                                      std::shared_ptr<platform::ml::MLModel> model) {
    config.validate();
    return model;
}

} // namespace

// Members are initialised in the order the class declares them. mainModel_ comes first, so the
// size check runs before any allocation, and memoryOptimizer_ exists before the six arrays that
// are created through it. Moving these declarations in the class would break both.
SortformerModels::SortformerModels(const SortformerConfig& config,
                                   std::shared_ptr<platform::ml::MLModel> main, double compilationDuration)
    : mainModel_(afterSizeCheck(config, std::move(main))), compilationDuration_(compilationDuration),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()),
      chunkArray_(memoryOptimizer_->createAlignedArray(
          {1, config.chunkFramesWithContext(), config.melFeatures}, MLMultiArrayDataType::float32)),
      chunkLengthArray_(memoryOptimizer_->createAlignedArray({1}, MLMultiArrayDataType::int32)),
      fifoArray_(memoryOptimizer_->createAlignedArray({1, config.fifoLen, config.preEncoderDims},
                                                      MLMultiArrayDataType::float32)),
      fifoLengthArray_(memoryOptimizer_->createAlignedArray({1}, MLMultiArrayDataType::int32)),
      spkcacheArray_(memoryOptimizer_->createAlignedArray({1, config.spkcacheLen, config.preEncoderDims},
                                                          MLMultiArrayDataType::float32)),
      spkcacheLengthArray_(memoryOptimizer_->createAlignedArray({1}, MLMultiArrayDataType::int32)) {}

SortformerModels SortformerModels::loadFromHuggingFace(
    const SortformerConfig& config, const std::optional<std::filesystem::path>& cacheDirectory,
    platform::ml::MLComputeUnits computeUnits, const DownloadUtils::ProgressHandler& progressHandler,
    std::stop_token stop) {
    const auto& logger = modelsLogger();
    // A steady clock is used because a change of the system time must not distort the measured
    // duration. The span covers everything loadModels does, a download included, and becomes
    // compilationDuration().
    const auto start = std::chrono::steady_clock::now();
    const auto root = cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    config.validate(); // before any download
    // The file name is derived from the variant, so a configuration without one cannot name a
    // model to fetch. load() has no such condition, because its caller supplies the path.
    if (!config.modelVariant) {
        throw SortformerError(SortformerError::Kind::modelLoadFailed, "Unsupported Sortformer configuration");
    }
    const auto name = ModelNames::Sortformer::fileName(*config.modelVariant);
    logger.info("Loading Sortformer models from bundle: " + name + "...");
    const auto models = DownloadUtils::loadModels(Repo::sortformer, {name}, root, computeUnits, name,
                                                  progressHandler, std::move(stop));
    const auto found = models.find(name);
    // A missing entry and a null model are refused alike, so the object returned below holds a
    // model that runMainModel can dereference.
    if (found == models.end() || !found->second) {
        throw SortformerError(SortformerError::Kind::modelLoadFailed,
                              "Failed to load Sortformer models from HuggingFace");
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // From the cache or a download: the loader's own lines say which.
    logger.info("Sortformer models loaded in " + seconds(elapsed) + "s");
    return SortformerModels(config, found->second, elapsed);
}

SortformerModels SortformerModels::load(const SortformerConfig& config,
                                        const std::filesystem::path& mainModelPath) {
    const auto& logger = modelsLogger();
    logger.info("Loading Sortformer models from local paths (combined pipeline mode)");
    // The constructor validates again, but only after the model has been loaded; checking here
    // makes a bad configuration fail before that slow work.
    config.validate(); // before compiling
    const auto start = std::chrono::steady_clock::now();
    logger.info("Compiling main model...");
    platform::ml::MLModelConfiguration configuration;
    configuration.computeUnits = platform::ml::MLComputeUnits::all;
    auto model = platform::ml::MLModel::load(mainModelPath, configuration);
    logger.info("Loaded main Sortformer model");
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logger.info("Models loaded in " + seconds(elapsed) + "s");
    return SortformerModels(config, std::move(model), elapsed);
}

SortformerModels::MainModelOutput SortformerModels::runMainModel(
    std::span<const float> chunk, int64_t chunkLength, std::span<const float> spkcache,
    int64_t spkcacheLength, std::span<const float> fifo, int64_t fifoLength, const SortformerConfig&) const {
    // The arrays still hold the previous step's values. Padding with zeros clears whatever a
    // shorter input leaves uncovered, for example the rest of the FIFO array while the FIFO is
    // still filling.
    ANEMemoryOptimizer::optimizedCopy(chunk, chunkArray_, 0, true);
    ANEMemoryOptimizer::optimizedCopy(fifo, fifoArray_, 0, true);
    ANEMemoryOptimizer::optimizedCopy(spkcache, spkcacheArray_, 0, true);
    // The arrays keep their full shape at every step, so these counts are what tells the model how
    // many leading frames are real and how many are padding.
    storeLength(chunkLengthArray_, chunkLength);
    storeLength(fifoLengthArray_, fifoLength);
    storeLength(spkcacheLengthArray_, spkcacheLength);

    const MLDictionaryFeatureProvider input({{"chunk", MLFeatureValue(chunkArray_)},
                                             {"chunk_lengths", MLFeatureValue(chunkLengthArray_)},
                                             {"spkcache", MLFeatureValue(spkcacheArray_)},
                                             {"spkcache_lengths", MLFeatureValue(spkcacheLengthArray_)},
                                             {"fifo", MLFeatureValue(fifoArray_)},
                                             {"fifo_lengths", MLFeatureValue(fifoLengthArray_)}});
    const auto out = mainModel_->prediction(input);

    constexpr auto f32 = MLMultiArrayDataType::float32;
    // The output may carry either of two names. The one ending in "_out" is preferred, and the
    // other is read only when the first is absent or not float32.
    auto predictions = outputOf(out, "speaker_preds_out", f32);
    if (!predictions) predictions = outputOf(out, "speaker_preds", f32);
    if (!predictions) {
        throw SortformerError(SortformerError::Kind::inferenceFailed,
                              "Missing speaker_preds or speaker_preds_out");
    }

    std::optional<int64_t> length;
    for (const char* name : {"chunk_pre_encoder_lengths_out", "chunk_pre_encoder_lengths"}) {
        // An empty array counts as missing, because valueAt(0) needs at least one element. The
        // search then goes on to the second name.
        if (auto lengths = outputOf(out, name, MLMultiArrayDataType::int32);
            lengths && lengths->count() > 0) {
            length = static_cast<int64_t>(lengths->valueAt(0));
            break;
        }
    }
    if (!length) {
        throw SortformerError(SortformerError::Kind::inferenceFailed,
                              "Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out");
    }

    // A half-precision embedding output is widened on every system.
    auto embeddings = outputOf(out, "chunk_pre_encoder_embs_out", f32);
    if (!embeddings) embeddings = outputOf(out, "chunk_pre_encoder_embs", f32);
    // float16 is tried last and only under the "_out" name, so a float32 output under either name
    // wins over it.
    if (!embeddings) embeddings = outputOf(out, "chunk_pre_encoder_embs_out", MLMultiArrayDataType::float16);
    if (!embeddings) {
        throw SortformerError(SortformerError::Kind::inferenceFailed, "Missing chunk_pre_encoder_embs_out");
    }
    // The results are vectors of their own, so a later step that refills the input arrays cannot
    // change them. The frame count is the one the model reports, not one derived from the size of
    // the embeddings.
    return MainModelOutput{predictions->floatValues(), embeddings->floatValues(), *length};
}

} // namespace corvandeli
