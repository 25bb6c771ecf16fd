#pragma once

// The embedding stage of offline diarization: consumes segmentation windows as they stream in,
// batches their audio through the filter-bank model, turns each window's weights into one mask
// per local speaker (overlap optionally removed), runs the embedding model per mask and projects
// the embeddings into PLDA space in batches.

#include "audio/diarization/common/OfflineDiarizerRecords.hpp"
#include "audio/diarization/offline/OfflineDiarizerConfig.hpp"
#include "audio/diarization/offline/PLDATransform.hpp"
#include "audio/diarization/offline/SegmentationChunkStream.hpp"
#include "audio/foundation/arrays/ANEMemoryOptimizer.hpp"
#include "audio/foundation/audio/AudioSampleSource.hpp"
#include "audio/foundation/common/AppLogger.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelDescription.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace corvandeli {

// Linear interpolation from one length to another.
struct LinearResamplePlan {
    std::vector<int64_t> lowerIndices;
    std::vector<int64_t> upperIndices;
    std::vector<float> lowerWeights;
    std::vector<float> upperWeights;
    int64_t maxIndex = 0; // the largest upper index
    int64_t count = 0;    // output length
};

namespace detail {
// How the extractor reads a feature's shape: the last usable dimension, the rank, and a concrete
// shape with flexible dimensions (below 1) filled from `fallback`.
[[nodiscard]] int64_t lastDimension(const platform::ml::MLMultiArrayConstraint& constraint, int64_t fallback);
[[nodiscard]] int64_t shapeRank(const platform::ml::MLMultiArrayConstraint& constraint);
[[nodiscard]] std::vector<int64_t> resolveInputShape(const platform::ml::MLMultiArrayConstraint& constraint,
                                                     const std::vector<int64_t>& fallback);
} // namespace detail

class OfflineEmbeddingExtractor {
public:
    // Reads the feature descriptions of both models. A model without "audio" (multi-array) in or
    // "fbank_features" out (FBANK), or without "fbank_features" and "weights" in or "embedding" out
    // (embedding), is logged and thrown as OfflineDiarizationError (processingFailed).
    OfflineEmbeddingExtractor(std::shared_ptr<const platform::ml::MLModel> fbankModel,
                              std::shared_ptr<const platform::ml::MLModel> embeddingModel,
                              PLDATransform pldaTransform, OfflineDiarizerConfig config);

    [[nodiscard]] const std::vector<int64_t>& fbankInputShape() const noexcept { return fbankInputShape_; }
    [[nodiscard]] const std::vector<int64_t>& weightInputShape() const noexcept { return weightInputShape_; }
    [[nodiscard]] int64_t audioSampleCount() const noexcept { return audioSampleCount_; }
    [[nodiscard]] int64_t weightFrameCount() const noexcept { return weightFrameCount_; }
    [[nodiscard]] int64_t modelBatchLimit() const noexcept { return modelBatchLimit_; }

    // Embeddings of every qualifying local speaker of every window, in production order (windows
    // in arrival order, speakers by index). Throws the stream's error, model, allocation and
    // PLDA errors, OfflineDiarizationError (processingFailed) on output count mismatches, and
    // CancellationError when `stop` is requested.
    [[nodiscard]] std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                                SegmentationChunkStream& segmentation,
                                                                std::stop_token stop = {}) const;
    // The same over samples in memory and a finished segmentation.
    [[nodiscard]] std::vector<TimedEmbedding> extractEmbeddings(std::vector<float> audio,
                                                                const SegmentationOutput& segmentation,
                                                                std::stop_token stop = {}) const;

    // Model inputs and calls.
    [[nodiscard]] platform::ml::MLMultiArray makeAudioInput(const float* samples, int64_t count) const;
    [[nodiscard]] std::vector<platform::ml::MLMultiArray>
    runFbankBatch(const std::vector<platform::ml::MLMultiArray>& audioInputs) const;
    [[nodiscard]] platform::ml::MLMultiArray runFbank(const platform::ml::MLMultiArray& audioInput) const;
    [[nodiscard]] platform::ml::MLMultiArray makeWeightsInput(std::span<const float> weights) const;
    [[nodiscard]] std::vector<float> runEmbedding(const platform::ml::MLMultiArray& fbankFeatures,
                                                  const platform::ml::MLMultiArray& weights) const;
    void warmupModels() const;

    // Both counts at least 1.
    [[nodiscard]] static LinearResamplePlan makeLinearResamplePlan(int64_t inputCount, int64_t outputCount);
    // Empty for an empty input; the plan's largest index must lie inside the input.
    [[nodiscard]] static std::vector<float> resample(std::span<const float> values,
                                                     const LinearResamplePlan& plan);

private:
    std::shared_ptr<const platform::ml::MLModel> fbankModel_;
    std::shared_ptr<const platform::ml::MLModel> embeddingModel_;
    PLDATransform pldaTransform_;
    OfflineDiarizerConfig config_;
    AppLogger logger_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    std::vector<int64_t> fbankInputShape_;
    std::vector<int64_t> weightInputShape_;
    int64_t audioSampleCount_ = 1;
    int64_t weightFrameCount_ = 1;
    int64_t modelBatchLimit_ = 1;
};

} // namespace corvandeli
