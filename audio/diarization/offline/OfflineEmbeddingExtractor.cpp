/*
 * Drives the FBANK and the embedding model for offline diarization. The constructor reads both
 * model descriptions, refuses models that lack a needed input or output, and fixes the input
 * shapes, sample and frame counts and the batch limit that the const methods then rely on. Samples
 * go through makeAudioInput and runFbankBatch and become features. A speaker mask, brought to the
 * weight frame count by a resample plan, goes through makeWeightsInput and meets those features in
 * runEmbedding.
 */
#include "audio/diarization/offline/OfflineEmbeddingExtractor.hpp"

#include "audio/foundation/arrays/ZeroCopyFeatureProvider.hpp"

#include <algorithm>
#include <cmath>

namespace corvandeli {

namespace {

using platform::ml::MLFeatureType;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using Kind = OfflineDiarizationError::Kind;

// For the log: {1, 1, 160000} becomes "1×1×160000".
std::string joined(const std::vector<int64_t>& dims) {
    std::string text;
    for (std::size_t i = 0; i < dims.size(); ++i) text += (i ? "×" : "") + std::to_string(dims[i]);
    return text;
}

} // namespace

namespace detail {

// The last dimension if it is concrete (at least 1), else the one before it: {1, 589} and {589,
// -1} both give 589, while {0} gives the fallback. Dimensions further left are not looked at.
int64_t lastDimension(const platform::ml::MLMultiArrayConstraint& constraint, int64_t fallback) {
    const auto& shape = constraint.shape;
    if (shape.empty()) return fallback;
    if (shape.back() >= 1) return shape.back();
    if (shape.size() >= 2 && shape[shape.size() - 2] >= 1) return shape[shape.size() - 2];
    return fallback;
}

// Looks at the sources in the same order as resolveInputShape, so a default shape built with this
// rank fits the shape found there position by position. 0 means the constraint says nothing.
int64_t shapeRank(const platform::ml::MLMultiArrayConstraint& constraint) {
    const auto& enumerated = constraint.shapeConstraint.enumeratedShapes;
    if (!enumerated.empty() && !enumerated.front().empty()) return std::ssize(enumerated.front());
    if (!constraint.shape.empty()) return std::ssize(constraint.shape);
    return std::ssize(constraint.shapeConstraint.sizeRangeForDimension);
}

// Gives a shape in which each dimension is at least 1, so that an array can be created from it.
// The first enumerated shape wins over the plain shape, and that over the lower ends of the size
// ranges.
std::vector<int64_t> resolveInputShape(const platform::ml::MLMultiArrayConstraint& constraint,
                                       const std::vector<int64_t>& fallback) {
    std::vector<int64_t> source;
    const auto& enumerated = constraint.shapeConstraint.enumeratedShapes;
    if (!enumerated.empty() && !enumerated.front().empty()) {
        source = enumerated.front();
    } else if (!constraint.shape.empty()) {
        source = constraint.shape;
    } else {
        for (const auto& range : constraint.shapeConstraint.sizeRangeForDimension)
            source.push_back(range.lower);
    }
    // The model states no shape at all, so the fallback is used whole.
    if (source.empty()) {
        std::vector<int64_t> result = fallback;
        for (auto& dim : result) dim = std::max<int64_t>(dim, 1);
        return result;
    }
    // Fills open dimensions from the same position of the fallback: {1, 0, -1} with {1, 1, 160000}
    // becomes {1, 1, 160000}. Positions beyond the fallback's end take its last value.
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (source[i] >= 1) continue;
        const int64_t replacement = i < fallback.size() ? fallback[i]
                                    : fallback.empty()  ? 1
                                                        : fallback.back();
        source[i] = std::max<int64_t>(replacement, 1);
    }
    return source;
}

} // namespace detail

// Both model pointers must be set, as their descriptions are read at once. Anything missing is
// logged and thrown as processingFailed, so a constructed extractor has models with the expected
// names.
OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(
    std::shared_ptr<const platform::ml::MLModel> fbankModel,
    std::shared_ptr<const platform::ml::MLModel> embeddingModel, PLDATransform pldaTransform,
    OfflineDiarizerConfig config)
    : fbankModel_(std::move(fbankModel)), embeddingModel_(std::move(embeddingModel)),
      pldaTransform_(std::move(pldaTransform)), config_(std::move(config)), logger_("OfflineEmbedding"),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
    // Always throws, which is why the pointers tested before each call can be dereferenced after
    // it.
    const auto fail = [&](const std::string& message) {
        logger_.error(message);
        throw OfflineDiarizationError(Kind::processingFailed, message);
    };
    const auto& fbank = fbankModel_->modelDescription();
    const auto& embedding = embeddingModel_->modelDescription();
    const auto* audio = fbank.input("audio");
    if (audio == nullptr || !audio->multiArrayConstraint)
        fail("FBANK model is missing `audio` multiarray input; required for offline pipeline");
    const int64_t windowSamples = config_.segmentation.chunkSize();
    // The smaller of the model's length and the configured window, at least 1: a model for 160000
    // samples with windows of 80000 gives 80000.
    audioSampleCount_ = std::max<int64_t>(
        1, std::min(detail::lastDimension(*audio->multiArrayConstraint, windowSamples), windowSamples));
    // At least three dimensions, all 1 except the last, e.g. {1, 1, 80000}. It only fills what the
    // model leaves open, so the final shape can hold more than audioSampleCount_.
    std::vector<int64_t> fbankDefault(
        static_cast<std::size_t>(std::max<int64_t>(detail::shapeRank(*audio->multiArrayConstraint), 3)), 1);
    fbankDefault.back() = audioSampleCount_;
    fbankInputShape_ = detail::resolveInputShape(*audio->multiArrayConstraint, fbankDefault);

    // Output and input carry the same name because runEmbedding gets the FBANK array unchanged.
    const auto* features = fbank.output("fbank_features");
    if (features == nullptr || features->type != MLFeatureType::multiArray)
        fail("FBANK model missing `fbank_features` multiarray output");
    const auto* featureInput = embedding.input("fbank_features");
    if (featureInput == nullptr || featureInput->type != MLFeatureType::multiArray)
        fail("Embedding model missing `fbank_features` multiarray input");
    const auto* weights = embedding.input("weights");
    if (weights == nullptr || !weights->multiArrayConstraint)
        fail("Embedding model missing `weights` multiarray input");
    // The number applies only if the model gives no concrete size for its weights.
    weightFrameCount_ = std::max<int64_t>(1, detail::lastDimension(*weights->multiArrayConstraint, 589));
    std::vector<int64_t> weightDefault(
        static_cast<std::size_t>(std::max<int64_t>(detail::shapeRank(*weights->multiArrayConstraint), 2)), 1);
    weightDefault.back() = weightFrameCount_;
    weightInputShape_ = detail::resolveInputShape(*weights->multiArrayConstraint, weightDefault);
    // A configured batch size of 0 becomes 1, and 100 becomes 32.
    modelBatchLimit_ = std::max<int64_t>(1, std::min<int64_t>(config_.embedding.batchSize, 32));
    if (embedding.output("embedding") == nullptr)
        fail("Embedding model missing `embedding` multiarray output");

    logger_.debug("Offline embedding configured with FBANK input audio[" + joined(fbankInputShape_) +
                  "] → fbank_features; embedding consumes fbank_features + weights[" +
                  joined(weightInputShape_) + "] (frames=" + std::to_string(weightFrameCount_) +
                  "), maxBatch=" + std::to_string(modelBatchLimit_) + ", output=embedding");
}

// `samples` must hold at least `count` values. Each call asks for an array of its own, because a
// whole batch of them is kept until the model runs.
MLMultiArray OfflineEmbeddingExtractor::makeAudioInput(const float* samples, int64_t count) const {
    const auto array = memoryOptimizer_->createAlignedArray(fbankInputShape_, MLMultiArrayDataType::float32);
    // Bounded by the samples at hand, the expected window and the array's real size; a negative
    // count copies nothing.
    const int64_t copied = std::max<int64_t>(0, std::min({count, audioSampleCount_, array.count()}));
    ANEMemoryOptimizer::optimizedCopy(std::span<const float>(samples, static_cast<std::size_t>(copied)),
                                      array, 0, true);
    return array;
}

// One feature array per input, in the order of the inputs; a missing one fails the whole batch, so
// the result has no gaps.
std::vector<MLMultiArray>
OfflineEmbeddingExtractor::runFbankBatch(const std::vector<MLMultiArray>& audioInputs) const {
    if (audioInputs.empty()) return {};
    std::vector<ZeroCopyDiarizerFeatureProvider> providers;
    providers.reserve(audioInputs.size());
    for (const auto& input : audioInputs)
        providers.emplace_back(FeatureDictionary{{"audio", MLFeatureValue(input)}});
    // The pointers are collected only after `providers` is complete: growing that vector could
    // move its elements and leave the pointers dangling.
    std::vector<const platform::ml::MLFeatureProvider*> batch;
    for (const auto& provider : providers) batch.push_back(&provider);
    const auto results = fbankModel_->predictions(batch);
    if (results.size() != audioInputs.size())
        throw OfflineDiarizationError(Kind::processingFailed,
                                      "FBANK batch produced " + std::to_string(results.size()) +
                                          " outputs for " + std::to_string(audioInputs.size()) + " inputs");
    std::vector<MLMultiArray> features;
    features.reserve(results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        const auto value = results[i].featureValue("fbank_features");
        // Empty in two cases, when the output is absent and when it is not a multiarray; both end
        // in the error below.
        auto array = value ? value->multiArrayValue() : std::nullopt;
        if (!array)
            throw OfflineDiarizationError(Kind::processingFailed,
                                          "FBANK model missing fbank_features output at batch index " +
                                              std::to_string(i));
        features.push_back(std::move(*array));
    }
    return features;
}

// A batch of one, so the checks of runFbankBatch apply here as well.
MLMultiArray OfflineEmbeddingExtractor::runFbank(const MLMultiArray& audioInput) const {
    auto features = runFbankBatch({audioInput});
    if (features.empty())
        throw OfflineDiarizationError(Kind::processingFailed, "FBANK model produced no output");
    return std::move(features.front());
}

// Surplus weights are cut off, not scaled. The caller has to resample the mask to
// weightFrameCount_ first, as modelMask does.
MLMultiArray OfflineEmbeddingExtractor::makeWeightsInput(std::span<const float> weights) const {
    const auto array = memoryOptimizer_->createAlignedArray(weightInputShape_, MLMultiArrayDataType::float32);
    const auto copied = std::min<int64_t>({std::ssize(weights), weightFrameCount_, array.count()});
    ANEMemoryOptimizer::optimizedCopy(weights.first(static_cast<std::size_t>(std::max<int64_t>(copied, 0))),
                                      array, 0, true);
    return array;
}

std::vector<float> OfflineEmbeddingExtractor::runEmbedding(const MLMultiArray& fbankFeatures,
                                                           const MLMultiArray& weights) const {
    const ZeroCopyDiarizerFeatureProvider provider(
        {{"fbank_features", MLFeatureValue(fbankFeatures)}, {"weights", MLFeatureValue(weights)}});
    const auto output = embeddingModel_->prediction(provider);
    const auto value = output.featureValue("embedding");
    const auto array = value ? value->multiArrayValue() : std::nullopt;
    if (!array)
        throw OfflineDiarizationError(Kind::processingFailed, "Embedding model missing embedding output");
    // Hands the values back as a plain vector, so callers do not have to deal with the model's
    // array.
    return array->floatValues();
}

// Runs each model once and drops the results. Errors pass to the caller; extractEmbeddings logs
// them and goes on.
void OfflineEmbeddingExtractor::warmupModels() const {
    const auto audio = memoryOptimizer_->createAlignedArray(fbankInputShape_, MLMultiArrayDataType::float32);
    const auto features = runFbank(audio);
    const std::vector<float> zeros(static_cast<std::size_t>(weightFrameCount_), 0.0f);
    (void)runEmbedding(features, makeWeightsInput(zeros));
}

// Places the centres of the output frames on the input and blends the two neighbours. From 4
// frames to 2, the positions are 0.5 / 0.5 - 0.5 = 0.5 and 1.5 / 0.5 - 0.5 = 2.5, so the outputs
// mix frames 0 and 1, and 2 and 3. inputCount must be at least 1.
LinearResamplePlan OfflineEmbeddingExtractor::makeLinearResamplePlan(int64_t inputCount,
                                                                     int64_t outputCount) {
    LinearResamplePlan plan;
    plan.count = outputCount;
    const float scale = static_cast<float>(outputCount) / static_cast<float>(inputCount);
    const auto last = static_cast<float>(inputCount - 1);
    for (int64_t i = 0; i < outputCount; ++i) {
        float position = (static_cast<float>(i) + 0.5f) / scale - 0.5f;
        // When stretching, the outer centres fall outside the input: from 2 frames to 4 the
        // positions are -0.25, 0.25, 0.75 and 1.25, and the ends are pulled to 0 and 1.
        if (position <= 0) position = 0;
        if (position > last) position = last;
        const auto lower = static_cast<int64_t>(std::floor(position));
        // At the last input frame both indices are the same, so nothing is read past the end.
        const int64_t upper = std::min(lower + 1, inputCount - 1);
        const float fraction = position - static_cast<float>(lower);
        plan.lowerIndices.push_back(lower);
        plan.upperIndices.push_back(upper);
        // The two weights add up to 1, so a constant mask keeps its value.
        plan.lowerWeights.push_back(1.0f - fraction);
        plan.upperWeights.push_back(fraction);
        // Lets resample check the whole plan with one comparison instead of testing each index.
        plan.maxIndex = std::max(plan.maxIndex, upper);
    }
    return plan;
}

// A plan can serve any input that is long enough for its indices. {0, 1, 1, 0} with the plan from
// 4 to 2 gives 0 × 0.5 + 1 × 0.5 = 0.5 and 1 × 0.5 + 0 × 0.5 = 0.5.
std::vector<float> OfflineEmbeddingExtractor::resample(std::span<const float> values,
                                                       const LinearResamplePlan& plan) {
    // A plan made for a longer input gives an empty result instead of a read out of bounds;
    // embedSpeakers counts that as an empty mask.
    if (values.empty() || plan.maxIndex >= std::ssize(values)) return {};
    std::vector<float> out(static_cast<std::size_t>(plan.count));
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = values[static_cast<std::size_t>(plan.lowerIndices[i])] * plan.lowerWeights[i] +
                 values[static_cast<std::size_t>(plan.upperIndices[i])] * plan.upperWeights[i];
    }
    return out;
}

} // namespace corvandeli
