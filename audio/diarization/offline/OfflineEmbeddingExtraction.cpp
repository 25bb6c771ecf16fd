// The extraction loop of OfflineEmbeddingExtractor: windows in FBANK batches, masks per local
// speaker, embeddings per mask, PLDA projections in batches.

#include "audio/diarization/offline/OfflineEmbeddingExtractor.hpp"
#include "audio/diarization/offline/ProfilingLog.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/system/NumberText.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

namespace corvandeli {

namespace {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;
using Kind = OfflineDiarizationError::Kind;

struct ChunkBatchInfo {
    int64_t chunkIndex = 0;
    double chunkOffsetSeconds = 0.0;
    double frameDuration = 0.0;
    std::vector<std::vector<float>> speakerWeights;
};

struct PendingEmbedding {
    TimedEmbedding record; // everything but rho128
};

struct CachedSpeakerEmbedding {
    std::vector<float> mask;
    std::vector<float> embedding;
};

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

float sumOf(std::span<const float> values) {
    float sum = 0.0f;
    for (const float v : values) sum += v;
    return sum;
}

struct Statistics {
    Clock::duration fbank{}, maskPreparation{}, resampling{}, embedding{}, plda{};
    int64_t fbankWindowCount = 0, maskEvaluationCount = 0, validMaskCount = 0, emptyMaskCount = 0,
            fallbackMaskCount = 0, skippedEmbeddingCount = 0, fbankBatchCount = 0, pldaBatchCount = 0,
            pldaEmbeddingCount = 0;
    double activeFrameSum = 0.0;
};

} // namespace

std::vector<TimedEmbedding>
OfflineEmbeddingExtractor::extractEmbeddings(std::vector<float> audio, const SegmentationOutput& segmentation,
                                             std::stop_token stop) const {
    const ArrayAudioSampleSource source(std::move(audio));
    SegmentationChunkStream stream;
    for (int64_t a = 0; a < segmentation.numChunks; ++a) {
        if (a >= std::ssize(segmentation.speakerWeights) ||
            segmentation.speakerWeights[static_cast<std::size_t>(a)].empty())
            continue;
        SegmentationChunk chunk;
        chunk.chunkIndex = a;
        chunk.chunkOffsetSeconds = a < std::ssize(segmentation.chunkOffsets)
                                       ? segmentation.chunkOffsets[static_cast<std::size_t>(a)]
                                       : config_.segmentation.windowDurationSeconds * static_cast<double>(a);
        chunk.frameDuration = segmentation.frameDuration;
        if (a < std::ssize(segmentation.logProbs))
            chunk.logProbs = segmentation.logProbs[static_cast<std::size_t>(a)];
        chunk.speakerWeights = segmentation.speakerWeights[static_cast<std::size_t>(a)];
        (void)stream.yield(std::move(chunk));
    }
    stream.finish();
    return extractEmbeddings(source, stream, std::move(stop));
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(
    const AudioSampleSource& audioSource, SegmentationChunkStream& segmentation, std::stop_token stop) const {
    const int64_t batchSize = config_.embedding.batchSize;
    const int64_t pldaFlushSize = std::max<int64_t>(1, std::min(modelBatchLimit_, batchSize));
    const int64_t fbankBatchSize = std::min<int64_t>(modelBatchLimit_, 32);
    const int64_t windowSamples = config_.segmentation.chunkSize();
    const double windowSeconds = config_.segmentation.windowDurationSeconds;
    const auto sampleRate = static_cast<double>(config_.segmentation.sampleRate);
    const bool excludeOverlap = config_.embedding.excludeOverlap;
    const bool skipBySimilarity = config_.embedding.skipStrategy.kind ==
                                  OfflineDiarizerConfig::EmbeddingSkipStrategy::Kind::maskSimilarity;
    const float skipThreshold = config_.embedding.skipStrategy.threshold;
    const int64_t totalSamples = audioSource.sampleCount();

    std::vector<TimedEmbedding> results;
    results.reserve(static_cast<std::size_t>(8 * std::max<int64_t>(batchSize, 1)));
    std::vector<std::vector<float>> pendingEmbeddings;
    std::vector<TimedEmbedding> pendingRecords;
    std::vector<MLMultiArray> audioInputs;
    std::vector<ChunkBatchInfo> batchInfos;
    std::vector<float> window(static_cast<std::size_t>(windowSamples), 0.0f);
    std::map<int64_t, CachedSpeakerEmbedding> skipCache;
    Statistics stats;

    try {
        warmupModels();
    } catch (const std::exception& error) {
        logger_.debug("Embedding warmup skipped due to error: " + std::string(error.what()));
    }

    const auto flush = [&] {
        const auto started = Clock::now();
        auto rhos = pldaTransform_.transform(pendingEmbeddings, stop);
        stats.plda += Clock::now() - started;
        stats.pldaEmbeddingCount += std::ssize(rhos);
        ++stats.pldaBatchCount;
        if (rhos.size() != pendingRecords.size())
            throw OfflineDiarizationError(Kind::processingFailed, "PldaRho batch size mismatch (expected " +
                                                                      std::to_string(pendingRecords.size()) +
                                                                      ", got " + std::to_string(rhos.size()) +
                                                                      ")");
        for (std::size_t i = 0; i < rhos.size(); ++i) {
            pendingRecords[i].rho128 = std::move(rhos[i]);
            results.push_back(std::move(pendingRecords[i]));
        }
        pendingEmbeddings.clear();
        pendingRecords.clear();
    };

    const auto processMasks = [&](const ChunkBatchInfo& info, const MLMultiArray& features) {
        const auto& weights = info.speakerWeights;
        const int64_t n = std::ssize(weights);
        const int64_t speakers = n > 0 ? std::ssize(weights.front()) : 0;
        if (n == 0 || speakers == 0) return;
        const double frameDuration = info.frameDuration;
        const float minimumActiveFrames =
            frameDuration > 0
                ? std::max(1.0f, static_cast<float>(
                                     std::ceil(config_.embedding.minSegmentDurationSeconds / frameDuration)))
                : 1.0f;
        std::vector<char> overlap(static_cast<std::size_t>(n), 0);
        // Frame-major staging, then speaker-major; rows shorter than the first count their
        // missing weights as 0.
        const auto rowMajor = memoryOptimizer_->getPooledBuffer(
            "offline_embedding_row_major_" + std::to_string(n) + "_" + std::to_string(speakers),
            {n, speakers}, MLMultiArrayDataType::float32);
        const auto transposed = memoryOptimizer_->getPooledBuffer(
            "offline_embedding_transposed_" + std::to_string(speakers) + "_" + std::to_string(n),
            {speakers, n}, MLMultiArrayDataType::float32);
        float* staged = rowMajor.data<float>();
        const int64_t stagedStride = rowMajor.strides()[0];
        float* bySpeaker = transposed.data<float>();
        const int64_t speakerStride = transposed.strides()[0];
        for (int64_t f = 0; f < n; ++f) {
            const auto& row = weights[static_cast<std::size_t>(f)];
            int64_t active = 0;
            for (int64_t s = 0; s < speakers; ++s) {
                const float w = s < std::ssize(row) ? row[static_cast<std::size_t>(s)] : 0.0f;
                staged[f * stagedStride + s] = w;
                active += w > 0.001f;
            }
            overlap[static_cast<std::size_t>(f)] = excludeOverlap && active >= 2;
        }
        for (int64_t s = 0; s < speakers; ++s) {
            for (int64_t f = 0; f < n; ++f) bySpeaker[s * speakerStride + f] = staged[f * stagedStride + s];
        }

        std::vector<float> mask(static_cast<std::size_t>(n));
        std::vector<float> excluded(static_cast<std::size_t>(n));
        for (int64_t s = 0; s < speakers; ++s) {
            ++stats.maskEvaluationCount;
            auto mark = Clock::now();
            std::copy_n(bySpeaker + s * speakerStride, n, mask.begin());
            const float sum = sumOf(mask);
            if (sum <= 0) {
                ++stats.emptyMaskCount;
                stats.maskPreparation += Clock::now() - mark;
                continue;
            }
            for (int64_t f = 0; f < n; ++f)
                excluded[static_cast<std::size_t>(f)] =
                    overlap[static_cast<std::size_t>(f)] ? 0.0f : mask[static_cast<std::size_t>(f)];
            const float excludedSum = sumOf(excluded);
            if (excludedSum < 0.2f * static_cast<float>(n)) {
                ++stats.emptyMaskCount;
                stats.maskPreparation += Clock::now() - mark;
                continue;
            }
            const bool fallback = minimumActiveFrames > excludedSum;
            if (fallback) ++stats.fallbackMaskCount;
            const std::vector<float>& chosen = fallback ? mask : excluded;
            const float chosenSum = fallback ? sum : excludedSum;
            auto now = Clock::now();
            stats.maskPreparation += now - mark;
            mark = now;
            if (chosenSum <= 0) {
                ++stats.emptyMaskCount;
                continue;
            }
            std::vector<float> resampled;
            if (weightFrameCount_ < 1) {
            } else if (n == weightFrameCount_) {
                resampled = chosen;
            } else {
                resampled = resample(chosen, makeLinearResamplePlan(n, weightFrameCount_));
            }
            now = Clock::now();
            stats.resampling += now - mark;
            mark = now;
            if (resampled.empty() || sumOf(resampled) <= 0) {
                ++stats.emptyMaskCount;
                continue;
            }

            std::vector<float> embedding;
            bool reused = false;
            if (skipBySimilarity) {
                if (const auto cached = skipCache.find(s); cached != skipCache.end()) {
                    const auto& previous = cached->second.mask;
                    if (chosen.empty() || chosen.size() != previous.size()) {
                        reused = skipThreshold <= 0;
                    } else {
                        float ab = 0, aa = 0, bb = 0;
                        for (std::size_t i = 0; i < chosen.size(); ++i) {
                            ab += chosen[i] * previous[i];
                            aa += chosen[i] * chosen[i];
                            bb += previous[i] * previous[i];
                        }
                        const float norms = std::sqrt(aa) * std::sqrt(bb);
                        reused = norms <= 0 ? skipThreshold <= 0 : ab / norms >= skipThreshold;
                    }
                    if (reused) {
                        ++stats.skippedEmbeddingCount;
                        embedding = cached->second.embedding;
                    }
                }
            }
            if (!reused) {
                embedding = runEmbedding(features, makeWeightsInput(resampled));
                stats.embedding += Clock::now() - mark;
                if (skipBySimilarity) skipCache[s] = {chosen, embedding};
            }

            int64_t startFrame = -1, endFrame = -1;
            for (int64_t f = 0; f < n; ++f) {
                if (chosen[static_cast<std::size_t>(f)] > 0.001f) {
                    if (startFrame < 0) startFrame = f;
                    endFrame = f;
                }
            }
            if (startFrame < 0) startFrame = endFrame = 0;
            ++stats.validMaskCount;
            stats.activeFrameSum += chosenSum;
            TimedEmbedding record;
            record.chunkIndex = info.chunkIndex;
            record.speakerIndex = s;
            record.startFrame = startFrame;
            record.endFrame = endFrame;
            record.frameWeights = chosen;
            record.startTime = info.chunkOffsetSeconds + frameDuration * static_cast<double>(startFrame);
            record.endTime = info.chunkOffsetSeconds + frameDuration * static_cast<double>(endFrame + 1);
            record.embedding256 = embedding;
            pendingEmbeddings.push_back(std::move(embedding));
            pendingRecords.push_back(std::move(record));
            if (std::ssize(pendingEmbeddings) == pldaFlushSize) flush();
        }
    };

    const auto processBatch = [&] {
        const auto started = Clock::now();
        const auto features = runFbankBatch(audioInputs);
        stats.fbank += Clock::now() - started;
        ++stats.fbankBatchCount;
        if (features.size() != batchInfos.size())
            throw OfflineDiarizationError(Kind::processingFailed,
                                          "FBANK batch produced mismatched output count (" +
                                              std::to_string(features.size()) + " vs " +
                                              std::to_string(batchInfos.size()) + ")");
        for (std::size_t i = 0; i < batchInfos.size(); ++i) processMasks(batchInfos[i], features[i]);
        skipCache.clear();
        audioInputs.clear();
        batchInfos.clear();
    };

    while (auto chunk = segmentation.next(stop)) {
        platform::system::throwIfCancelled(stop);
        if (chunk->speakerWeights.empty()) continue;
        const double frameDuration = chunk->frameDuration > 0
                                         ? chunk->frameDuration
                                         : windowSeconds / static_cast<double>(chunk->speakerWeights.size());
        const double offset = std::isfinite(chunk->chunkOffsetSeconds)
                                  ? chunk->chunkOffsetSeconds
                                  : windowSeconds * static_cast<double>(chunk->chunkIndex);
        // Clamped as a double first, so a huge offset never reaches an integer conversion.
        const double position =
            std::clamp(std::round(offset * sampleRate), 0.0, static_cast<double>(totalSamples));
        const auto start = static_cast<int64_t>(std::isnan(position) ? 0.0 : position);
        const int64_t end = std::min(totalSamples, start + windowSamples);
        if (end - start <= 0) continue;
        std::fill(window.begin(), window.end(), 0.0f);
        audioSource.copySamples(window.data(), start, windowSamples);
        audioInputs.push_back(makeAudioInput(window.data(), end - start));
        ++stats.fbankWindowCount;
        batchInfos.push_back({chunk->chunkIndex, offset, frameDuration, std::move(chunk->speakerWeights)});
        if (std::ssize(audioInputs) == fbankBatchSize) processBatch();
    }
    if (!audioInputs.empty()) processBatch();
    if (!pendingEmbeddings.empty()) flush();

    if (stats.validMaskCount < 1) {
        logger_.debug("Embedding extractor produced no valid speaker masks");
    } else {
        logger_.debug(
            "Embedding masks generated: " + std::to_string(results.size()) + " (meanActiveFrames=" +
            platform::system::fixed(stats.activeFrameSum / static_cast<double>(stats.validMaskCount), 2) +
            ", fallbackMasks=" + std::to_string(stats.fallbackMaskCount) +
            ", emptyMasks=" + std::to_string(stats.emptyMaskCount) + ")");
    }
    if (stats.fbankWindowCount > 0 || stats.maskEvaluationCount > 0 || stats.pldaEmbeddingCount > 0) {
        const auto per = [](Clock::duration total, int64_t count) {
            return platform::system::fixed(count < 1 ? 0.0 : milliseconds(total) / static_cast<double>(count),
                                           3);
        };
        const auto total = [](Clock::duration d) { return platform::system::fixed(milliseconds(d), 2); };
        std::string line = "Embedding timings: fbankTotal=" + total(stats.fbank) +
                           "ms (perWindow=" + per(stats.fbank, stats.fbankWindowCount) +
                           "ms), maskPrepTotal=" + total(stats.maskPreparation) +
                           "ms (perEval=" + per(stats.maskPreparation, stats.maskEvaluationCount) +
                           "ms), resampleTotal=" + total(stats.resampling) +
                           "ms (perValid=" + per(stats.resampling, stats.validMaskCount) +
                           "ms), embeddingTotal=" + total(stats.embedding) +
                           "ms (perValid=" + per(stats.embedding, stats.validMaskCount) +
                           "ms), pldaTotal=" + total(stats.plda) +
                           "ms (perValid=" + per(stats.plda, stats.validMaskCount) +
                           "ms), batches(fbank=" + std::to_string(stats.fbankBatchCount) +
                           ", plda=" + std::to_string(stats.pldaBatchCount) + ")";
        if (stats.skippedEmbeddingCount >= 1)
            line += ", skipped=" + std::to_string(stats.skippedEmbeddingCount) + "/" +
                    std::to_string(stats.validMaskCount);
        logger_.debug(line);
        writeProfilingLog(line, "OfflineEmbedding");
    }
    return results;
}

} // namespace corvandeli
