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

// One FBANK input's window: where it lies and its speakers' weights per frame.
struct OfflineChunkBatchInfo {
    int64_t chunkIndex = 0;
    // Seconds from the start of the recording, as given and not clamped to its length; the
    // embeddings' times are counted from here.
    double chunkOffsetSeconds = 0.0;
    // Seconds per frame. addWindow fills in the window length divided by the frame count if the
    // chunk brings no positive value.
    double frameDuration = 0.0;
    // Indexed by frame, then speaker. addWindow lets no empty list in, and the first row sets the
    // speaker count.
    std::vector<std::vector<float>> speakerWeights;
};

// The mask and the embedding last computed for a local speaker slot in the current batch.
// An embedding's record while it waits for its PLDA projection: a TimedEmbedding without rho128.
struct OfflineEmbeddingPending {
    int64_t chunkIndex = 0;
    // The speaker's column in this window's weights, not an identity that holds across the
    // recording.
    int64_t speakerIndex = 0;
    int64_t startFrame = 0;
    // Inclusive, which is why endTime is computed from endFrame + 1.
    int64_t endFrame = 0;
    // The mask on the segmentation's frames, before it is resampled for the model.
    std::vector<float> frameWeights;
    double startTime = 0.0;
    double endTime = 0.0;
    // A copy of its own: the other one sits in pendingEmbeddings_ as input for the projection.
    std::vector<float> embedding256;
};

// What the similarity skip keeps for a slot. Both members come from the same model run; a reused
// embedding does not replace the mask.
struct CachedSpeakerEmbedding {
    std::vector<float> mask;
    std::vector<float> embedding;
};

// Keeps fractions: 1500 µs gives 1.5.
double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

float sumOf(std::span<const float> values) {
    float sum = 0.0f;
    for (const float v : values) sum += v;
    return sum;
}

// The cosine similarity of two masks reaches `threshold`; masks of different lengths (or empty
// ones), and masks without norm, reach only a threshold of at most 0.
bool similarMasks(const std::vector<float>& a, const std::vector<float>& b, float threshold) {
    if (a.empty() || a.size() != b.size()) return threshold <= 0;
    // Example: {1, 1, 0} against {1, 0, 0} gives ab = 1, aa = 2, bb = 1 and so 1 / 1.414 = 0.707.
    // That is similar at a threshold of 0.7, but not at 0.8.
    float ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        ab += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
    }
    const float norms = std::sqrt(aa) * std::sqrt(bb);
    return norms <= 0 ? threshold <= 0 : ab / norms >= threshold;
}

// Totals over one run. A mask that is evaluated ends up either in emptyMaskCount or in
// validMaskCount; skippedEmbeddingCount is a part of the valid ones.
struct Statistics {
    Clock::duration fbank{}, maskPreparation{}, resampling{}, embedding{}, plda{};
    int64_t fbankWindowCount = 0, maskEvaluationCount = 0, validMaskCount = 0, emptyMaskCount = 0,
            fallbackMaskCount = 0, skippedEmbeddingCount = 0, fbankBatchCount = 0, pldaBatchCount = 0,
            pldaEmbeddingCount = 0;
    // A sum of weights, not a count of frames: a frame with weight 0.5 adds one half.
    double activeFrameSum = 0.0;
};

// What the extractor's run needs of its private state.
struct ExtractorParts {
    // Mostly references into the extractor, so this is valid only while the extractor lives.
    // extractEmbeddings builds it on its stack for one run.
    const OfflineEmbeddingExtractor& extractor;
    const PLDATransform& pldaTransform;
    const OfflineDiarizerConfig& config;
    const AppLogger& logger;
    ANEMemoryOptimizer& memoryOptimizer;
    // The number of frames the embedding model takes as weights; modelMask brings each mask to
    // this length.
    int64_t weightFrameCount;
    // Between 1 and 32, as the extractor's constructor clamps it.
    int64_t modelBatchLimit;
};

// One call of extractEmbeddings: windows are read into FBANK batches; each batch's features give
// one mask per local speaker and an embedding per mask; the embeddings are projected into PLDA
// space in batches.
class EmbeddingExtractionRun {
public:
    // Keeps references to all three arguments, so they must outlive the run.
    EmbeddingExtractionRun(const ExtractorParts& parts, const AudioSampleSource& audioSource,
                           const std::stop_token& stop)
        : parts_(parts), config_(parts.config), audioSource_(audioSource), stop_(stop),
          pldaFlushSize_(std::max<int64_t>(1, std::min(parts.modelBatchLimit, config_.embedding.batchSize))),
          fbankBatchSize_(std::min<int64_t>(parts.modelBatchLimit, 32)),
          windowSamples_(config_.segmentation.chunkSize()),
          skipBySimilarity_(config_.embedding.skipStrategy.kind ==
                            OfflineDiarizerConfig::EmbeddingSkipStrategy::Kind::maskSimilarity),
          window_(static_cast<std::size_t>(windowSamples_), 0.0f) {
        // Only spares reallocations; more results than this simply make the vector grow.
        results_.reserve(static_cast<std::size_t>(8 * std::max<int64_t>(config_.embedding.batchSize, 1)));
    }

    // Every window of `segmentation`, then the batches still open.
    void extractAll(SegmentationChunkStream& segmentation) {
        // The loop ends when the stream has no further window. The stop token is checked in the
        // stream's wait and again before each window is worked on.
        while (auto chunk = segmentation.next(stop_)) {
            platform::system::throwIfCancelled(stop_);
            // Equality is enough: an added window makes the batch grow by exactly one, and
            // embedBatch empties it. A skipped window must not trigger the test, as it leaves the
            // size unchanged.
            if (addWindow(std::move(*chunk)) && std::ssize(audioInputs_) == fbankBatchSize_) embedBatch();
        }
        // The order matters: the last FBANK batch can still queue embeddings, so the projection of
        // the rest has to come second.
        if (!audioInputs_.empty()) embedBatch();
        if (!pendingEmbeddings_.empty()) projectPending();
    }

    void logSummary() const {
        const AppLogger& logger = parts_.logger;
        // The branch also protects the mean below from a division by zero.
        if (stats_.validMaskCount < 1) {
            logger.debug("Embedding extractor produced no valid speaker masks");
        } else {
            logger.debug("Embedding masks generated: " + std::to_string(results_.size()) +
                         " (meanActiveFrames=" +
                         platform::system::fixed(
                             stats_.activeFrameSum / static_cast<double>(stats_.validMaskCount), 2) +
                         ", fallbackMasks=" + std::to_string(stats_.fallbackMaskCount) +
                         ", emptyMasks=" + std::to_string(stats_.emptyMaskCount) + ")");
        }
        // Nothing was measured, so there is no timing line either.
        if (stats_.fbankWindowCount < 1 && stats_.maskEvaluationCount < 1 && stats_.pldaEmbeddingCount < 1)
            return;
        // Mean milliseconds per item, with 0 for a count of 0: 12 ms over 8 windows is printed as
        // 1.500.
        const auto per = [](Clock::duration total, int64_t count) {
            return platform::system::fixed(count < 1 ? 0.0 : milliseconds(total) / static_cast<double>(count),
                                           3);
        };
        const auto total = [](Clock::duration d) { return platform::system::fixed(milliseconds(d), 2); };
        std::string line = "Embedding timings: fbankTotal=" + total(stats_.fbank) +
                           "ms (perWindow=" + per(stats_.fbank, stats_.fbankWindowCount) +
                           "ms), maskPrepTotal=" + total(stats_.maskPreparation) +
                           "ms (perEval=" + per(stats_.maskPreparation, stats_.maskEvaluationCount) +
                           "ms), resampleTotal=" + total(stats_.resampling) +
                           "ms (perValid=" + per(stats_.resampling, stats_.validMaskCount) +
                           "ms), embeddingTotal=" + total(stats_.embedding) +
                           "ms (perValid=" + per(stats_.embedding, stats_.validMaskCount) +
                           "ms), pldaTotal=" + total(stats_.plda) +
                           "ms (perValid=" + per(stats_.plda, stats_.validMaskCount) +
                           "ms), batches(fbank=" + std::to_string(stats_.fbankBatchCount) +
                           ", plda=" + std::to_string(stats_.pldaBatchCount) + ")";
        if (stats_.skippedEmbeddingCount >= 1)
            line += ", skipped=" + std::to_string(stats_.skippedEmbeddingCount) + "/" +
                    std::to_string(stats_.validMaskCount);
        logger.debug(line);
        writeProfilingLog(line, "OfflineEmbedding");
    }

    // Leaves results_ moved from. It has to be called last, since logSummary still reads the
    // number of results.
    [[nodiscard]] std::vector<TimedEmbedding> takeResults() { return std::move(results_); }

private:
    // The window of `chunk` joins the FBANK batch; false for a window with no frames or no audio,
    // which is skipped.
    bool addWindow(SegmentationChunk chunk) {
        // Also keeps the division by the number of frames below away from zero.
        if (chunk.speakerWeights.empty()) return false;
        const double windowSeconds = config_.segmentation.windowDurationSeconds;
        const int64_t totalSamples = audioSource_.sampleCount();
        // Example: a window of 10 s with 500 rows gives 0.02 s per frame.
        const double frameDuration = chunk.frameDuration > 0
                                         ? chunk.frameDuration
                                         : windowSeconds / static_cast<double>(chunk.speakerWeights.size());
        // Without a finite offset the windows are laid end to end: index 3 with windows of 10 s
        // starts at 30 s.
        const double offset = std::isfinite(chunk.chunkOffsetSeconds)
                                  ? chunk.chunkOffsetSeconds
                                  : windowSeconds * static_cast<double>(chunk.chunkIndex);
        // Clamped as a double first, so a huge offset never reaches an integer conversion.
        const double position =
            std::clamp(std::round(offset * static_cast<double>(config_.segmentation.sampleRate)), 0.0,
                       static_cast<double>(totalSamples));
        // std::clamp passes NaN through, and converting NaN to an integer is undefined, so it
        // becomes 0 here.
        const auto start = static_cast<int64_t>(std::isnan(position) ? 0.0 : position);
        // The last window may be cut short: with 100000 samples, a start at 96000 and windows of
        // 160000, the end is 100000 and 4000 samples are real.
        const int64_t end = std::min(totalSamples, start + windowSamples_);
        // An offset at or past the end was clamped to totalSamples, which leaves a length of 0; an
        // empty recording gives the same.
        if (end - start <= 0) return false;
        // The buffer is shared by all windows, so it is cleared before each copy and nothing of
        // the previous window stays in it. Only the first end - start samples are passed on to the
        // model input.
        std::fill(window_.begin(), window_.end(), 0.0f);
        audioSource_.copySamples(window_.data(), start, windowSamples_);
        audioInputs_.push_back(parts_.extractor.makeAudioInput(window_.data(), end - start));
        ++stats_.fbankWindowCount;
        // Entry i here and entry i of audioInputs_ must describe the same window; embedBatch pairs
        // them by index. The record takes the weights over and leaves the log probabilities
        // behind.
        batchInfos_.push_back({chunk.chunkIndex, offset, frameDuration, std::move(chunk.speakerWeights)});
        return true;
    }

    // The FBANK model over the batch, then every window's speakers.
    void embedBatch() {
        const auto started = Clock::now();
        const auto features = parts_.extractor.runFbankBatch(audioInputs_);
        stats_.fbank += Clock::now() - started;
        ++stats_.fbankBatchCount;
        // Checked before any pairing by index, so that features cannot be joined to another
        // window's speakers.
        if (features.size() != batchInfos_.size())
            throw OfflineDiarizationError(Kind::processingFailed,
                                          "FBANK batch produced mismatched output count (" +
                                              std::to_string(features.size()) + " vs " +
                                              std::to_string(batchInfos_.size()) + ")");
        for (std::size_t i = 0; i < batchInfos_.size(); ++i) embedSpeakers(batchInfos_[i], features[i]);
        // Embeddings are reused only within one FBANK batch. All three containers are emptied
        // together, which starts the next batch from zero.
        skipCache_.clear();
        audioInputs_.clear();
        batchInfos_.clear();
    }

    // The window's weights speaker-major, and per frame whether it is left out as overlap (two or
    // more speakers active, when the configuration excludes overlap). Rows shorter than the first
    // count their missing weights as 0.
    struct SpeakerMasks {
        MLMultiArray bySpeaker; // [speakers, frames]
        // The distance in elements from one speaker's row to the next. Rows must be reached
        // through it and not through the frame count, as the two may differ.
        int64_t speakerStride = 0;
        // One entry per frame, not per speaker: an overlapping frame is left out for everybody.
        std::vector<char> overlap;
    };
    // Stages the weights by frame, marks overlap on the way, then transposes them so that a
    // speaker's mask lies in one run of memory that can be copied at once.
    SpeakerMasks speakerMajor(const std::vector<std::vector<float>>& weights, int64_t speakers) {
        const int64_t n = std::ssize(weights);
        // The buffer's name contains its shape, so windows with other frame or speaker counts ask
        // for another buffer. embedSpeakers is done with one window's masks before the next window
        // asks again.
        const auto rowMajor = parts_.memoryOptimizer.getPooledBuffer(
            "offline_embedding_row_major_" + std::to_string(n) + "_" + std::to_string(speakers),
            {n, speakers}, MLMultiArrayDataType::float32);
        const auto transposed = parts_.memoryOptimizer.getPooledBuffer(
            "offline_embedding_transposed_" + std::to_string(speakers) + "_" + std::to_string(n),
            {speakers, n}, MLMultiArrayDataType::float32);
        float* staged = rowMajor.data<float>();
        const int64_t stagedStride = rowMajor.strides()[0];
        SpeakerMasks masks{transposed, transposed.strides()[0],
                           std::vector<char>(static_cast<std::size_t>(n), 0)};
        float* bySpeaker = transposed.data<float>();
        for (int64_t f = 0; f < n; ++f) {
            const auto& row = weights[static_cast<std::size_t>(f)];
            int64_t active = 0;
            for (int64_t s = 0; s < speakers; ++s) {
                const float w = s < std::ssize(row) ? row[static_cast<std::size_t>(s)] : 0.0f;
                staged[f * stagedStride + s] = w;
                // Weights of 0.001 or less do not count as activity: {0.9, 0.4, 0} has two active
                // speakers and is overlap, {0.9, 0.0005, 0} has one and is not.
                active += w > 0.001f;
            }
            masks.overlap[static_cast<std::size_t>(f)] = config_.embedding.excludeOverlap && active >= 2;
        }
        for (int64_t s = 0; s < speakers; ++s) {
            for (int64_t f = 0; f < n; ++f)
                bySpeaker[s * masks.speakerStride + f] = staged[f * stagedStride + s];
        }
        return masks;
    }

    // Each local speaker of the window whose mask holds enough speech gets an embedding, queued
    // for its PLDA projection.
    void embedSpeakers(const OfflineChunkBatchInfo& info, const MLMultiArray& features) {
        const auto& weights = info.speakerWeights;
        const int64_t n = std::ssize(weights);
        // The first row decides for the whole window; longer rows further down are read only up to
        // this width.
        const int64_t speakers = n > 0 ? std::ssize(weights.front()) : 0;
        if (n == 0 || speakers == 0) return;
        // Example: at least 0.5 s of speech with frames of 0.017 s is 29.4, rounded up to 30. The
        // result is never below 1 and is compared with a sum of weights, not with a count of
        // frames.
        const float minimumActiveFrames =
            info.frameDuration > 0
                ? std::max(1.0f, static_cast<float>(std::ceil(config_.embedding.minSegmentDurationSeconds /
                                                              info.frameDuration)))
                : 1.0f;
        const SpeakerMasks masks = speakerMajor(weights, speakers);
        // Both buffers are reused from speaker to speaker, so whatever must outlast one round of
        // the loop has to be copied.
        std::vector<float> mask(static_cast<std::size_t>(n));
        std::vector<float> excluded(static_cast<std::size_t>(n));
        for (int64_t s = 0; s < speakers; ++s) {
            ++stats_.maskEvaluationCount;
            auto mark = Clock::now();
            std::copy_n(masks.bySpeaker.data<float>() + s * masks.speakerStride, n, mask.begin());
            const float sum = sumOf(mask);
            // A speaker who is silent in this window.
            if (sum <= 0) {
                ++stats_.emptyMaskCount;
                stats_.maskPreparation += Clock::now() - mark;
                continue;
            }
            for (int64_t f = 0; f < n; ++f)
                excluded[static_cast<std::size_t>(f)] =
                    masks.overlap[static_cast<std::size_t>(f)] ? 0.0f : mask[static_cast<std::size_t>(f)];
            const float excludedSum = sumOf(excluded);
            // The mask without overlap must hold a fifth of the window: with 500 frames that is a
            // sum of 100. This comes before the fallback, so a mask with a sum of 300, of which
            // 250 lie in overlap, is dropped at 50 although the whole mask is large.
            if (excludedSum < 0.2f * static_cast<float>(n)) {
                ++stats_.emptyMaskCount;
                stats_.maskPreparation += Clock::now() - mark;
                continue;
            }
            // Too little speech without the overlap: the whole mask is used.
            const bool fallback = minimumActiveFrames > excludedSum;
            // Example: with 100 frames and a minimum of 30, an excluded sum of 25 passes the limit
            // of 20 but not the minimum, so the overlapping frames count again.
            if (fallback) ++stats_.fallbackMaskCount;
            const std::vector<float>& chosen = fallback ? mask : excluded;
            const float chosenSum = fallback ? sum : excludedSum;
            // One clock reading ends a phase and starts the next, so no time is lost or counted
            // twice between them.
            auto now = Clock::now();
            stats_.maskPreparation += now - mark;
            mark = now;
            if (chosenSum <= 0) {
                ++stats_.emptyMaskCount;
                continue;
            }
            // Only the model sees the resampled mask. The similarity test and the stored record
            // use `chosen`, on the segmentation's frames.
            const std::vector<float> resampled = modelMask(chosen);
            now = Clock::now();
            stats_.resampling += now - mark;
            mark = now;
            // A plan reads at most two input frames per output frame, so shrinking can miss
            // speech: from 100 frames to 10, the first output reads only frames 4 and 5, and
            // activity in frames 0 to 3 is lost.
            if (resampled.empty() || sumOf(resampled) <= 0) {
                ++stats_.emptyMaskCount;
                continue;
            }
            // `mark` goes along because the time is added only when the model really runs; a
            // reused embedding adds none.
            std::vector<float> embedding = speakerEmbedding(s, chosen, resampled, features, mark);
            ++stats_.validMaskCount;
            stats_.activeFrameSum += chosenSum;
            queueForProjection(info, s, chosen, std::move(embedding));
        }
    }

    // The mask on the embedding model's frame grid.
    [[nodiscard]] std::vector<float> modelMask(const std::vector<float>& chosen) const {
        const int64_t frames = parts_.weightFrameCount;
        if (frames < 1) return {};
        // A mask of the right length passes unchanged and needs no plan.
        if (std::ssize(chosen) == frames) return chosen;
        return OfflineEmbeddingExtractor::resample(
            chosen, OfflineEmbeddingExtractor::makeLinearResamplePlan(std::ssize(chosen), frames));
    }

    // The embedding of slot `slot`'s mask: the one computed for the slot's previous mask in this
    // batch when the configuration skips similar masks and this one is similar, else the model's.
    std::vector<float> speakerEmbedding(int64_t slot, const std::vector<float>& chosen,
                                        const std::vector<float>& resampled, const MLMultiArray& features,
                                        Clock::time_point started) {
        // The key is the slot alone, so a hit can come from an earlier window of the same batch.
        if (skipBySimilarity_) {
            if (const auto cached = skipCache_.find(slot); cached != skipCache_.end()) {
                if (similarMasks(chosen, cached->second.mask, config_.embedding.skipStrategy.threshold)) {
                    ++stats_.skippedEmbeddingCount;
                    // The cache entry stays as it was. Later masks are again compared with the
                    // mask that gave this embedding, so small changes cannot add up unnoticed from
                    // window to window.
                    return cached->second.embedding;
                }
            }
        }
        std::vector<float> embedding =
            parts_.extractor.runEmbedding(features, parts_.extractor.makeWeightsInput(resampled));
        stats_.embedding += Clock::now() - started;
        // Replaces the slot's entry after each model run, so the newest computed embedding is the
        // one offered next.
        if (skipBySimilarity_) skipCache_[slot] = {chosen, embedding};
        return embedding;
    }

    // The embedding's record (its active frames and times in the recording) waits for the PLDA
    // batch, which is projected once full.
    void queueForProjection(const OfflineChunkBatchInfo& info, int64_t slot, const std::vector<float>& chosen,
                            std::vector<float> embedding) {
        const int64_t n = std::ssize(chosen);
        int64_t startFrame = -1, endFrame = -1;
        // Finds the outer span and keeps gaps inside it: {0, 0, 0.9, 0, 0.8, 0} gives frames 2 to
        // 4.
        for (int64_t f = 0; f < n; ++f) {
            if (chosen[static_cast<std::size_t>(f)] > 0.001f) {
                if (startFrame < 0) startFrame = f;
                endFrame = f;
            }
        }
        if (startFrame < 0) startFrame = endFrame = 0;
        OfflineEmbeddingPending record;
        record.chunkIndex = info.chunkIndex;
        record.speakerIndex = slot;
        record.startFrame = startFrame;
        record.endFrame = endFrame;
        record.frameWeights = chosen;
        // Example: offset 30 s, frames of 0.02 s and a span from 2 to 4 give 30.04 s to 30.10 s.
        record.startTime = info.chunkOffsetSeconds + info.frameDuration * static_cast<double>(startFrame);
        record.endTime = info.chunkOffsetSeconds + info.frameDuration * static_cast<double>(endFrame + 1);
        record.embedding256 = embedding;
        // The embedding and its record are pushed together: projectPending matches the two lists
        // by index.
        pendingEmbeddings_.push_back(std::move(embedding));
        pendingRecords_.push_back(std::move(record));
        // The list grows by one per call and is emptied by the projection, so it meets the size
        // exactly.
        if (std::ssize(pendingEmbeddings_) == pldaFlushSize_) projectPending();
    }

    // The waiting embeddings into PLDA space; their records join the results.
    void projectPending() {
        const auto started = Clock::now();
        // The stop token goes along, so a stop can also take effect during the projection.
        auto rhos = parts_.pldaTransform.transform(pendingEmbeddings_, stop_);
        stats_.plda += Clock::now() - started;
        stats_.pldaEmbeddingCount += std::ssize(rhos);
        ++stats_.pldaBatchCount;
        // Checked before anything joins the results; a missing projection would otherwise shift
        // the later ones to the wrong speakers.
        if (rhos.size() != pendingRecords_.size())
            throw OfflineDiarizationError(Kind::processingFailed, "PldaRho batch size mismatch (expected " +
                                                                      std::to_string(pendingRecords_.size()) +
                                                                      ", got " + std::to_string(rhos.size()) +
                                                                      ")");
        // Results keep the order in which the embeddings were queued: by window as it arrived,
        // then by slot.
        for (std::size_t i = 0; i < rhos.size(); ++i) {
            auto& pending = pendingRecords_[i];
            results_.push_back({.chunkIndex = pending.chunkIndex,
                                .speakerIndex = pending.speakerIndex,
                                .startFrame = pending.startFrame,
                                .endFrame = pending.endFrame,
                                .frameWeights = std::move(pending.frameWeights),
                                .startTime = pending.startTime,
                                .endTime = pending.endTime,
                                .embedding256 = std::move(pending.embedding256),
                                .rho128 = std::move(rhos[i])});
        }
        // Both lists are emptied together, as the records have just been moved from.
        pendingEmbeddings_.clear();
        pendingRecords_.clear();
    }

    // The members down to stop_ are references into extractEmbeddings' frame or its caller's. The
    // order of declaration matters too: config_ must come before the sizes computed from it.
    const ExtractorParts& parts_;
    const OfflineDiarizerConfig& config_;
    const AudioSampleSource& audioSource_;
    const std::stop_token& stop_;
    // With a batch size of 100 this is 32, with 8 it is 8, and with 0 it is still 1, so a batch
    // can always fill up.
    const int64_t pldaFlushSize_;
    const int64_t fbankBatchSize_;
    // Declared before window_, whose length is taken from it.
    const int64_t windowSamples_;
    const bool skipBySimilarity_;
    std::vector<float> window_;
    std::vector<TimedEmbedding> results_;
    // The embeddings waiting for their PLDA projection, and their records.
    std::vector<std::vector<float>> pendingEmbeddings_;
    std::vector<OfflineEmbeddingPending> pendingRecords_;
    // The FBANK batch being filled.
    std::vector<MLMultiArray> audioInputs_;
    std::vector<OfflineChunkBatchInfo> batchInfos_;
    // By slot, for the current FBANK batch only; stays empty unless masks are skipped by
    // similarity.
    std::map<int64_t, CachedSpeakerEmbedding> skipCache_;
    Statistics stats_;
};

} // namespace

// Turns a finished segmentation into a stream and hands it to the overload below. All windows are
// in the stream before reading starts, on the same thread.
std::vector<TimedEmbedding>
OfflineEmbeddingExtractor::extractEmbeddings(std::vector<float> audio, const SegmentationOutput& segmentation,
                                             std::stop_token stop) const {
    const ArrayAudioSampleSource source(std::move(audio));
    SegmentationChunkStream stream;
    for (int64_t a = 0; a < segmentation.numChunks; ++a) {
        // Skipped windows leave gaps in the numbering: chunkIndex stays the index in the
        // segmentation.
        if (a >= std::ssize(segmentation.speakerWeights) ||
            segmentation.speakerWeights[static_cast<std::size_t>(a)].empty())
            continue;
        SegmentationChunk chunk;
        chunk.chunkIndex = a;
        // Missing offsets are replaced by windows laid end to end, as in addWindow.
        chunk.chunkOffsetSeconds = a < std::ssize(segmentation.chunkOffsets)
                                       ? segmentation.chunkOffsets[static_cast<std::size_t>(a)]
                                       : config_.segmentation.windowDurationSeconds * static_cast<double>(a);
        chunk.frameDuration = segmentation.frameDuration;
        if (a < std::ssize(segmentation.logProbs))
            chunk.logProbs = segmentation.logProbs[static_cast<std::size_t>(a)];
        chunk.speakerWeights = segmentation.speakerWeights[static_cast<std::size_t>(a)];
        (void)stream.yield(std::move(chunk));
    }
    // Marks the end of the windows, which is what lets the loop in extractAll finish.
    stream.finish();
    return extractEmbeddings(source, stream, std::move(stop));
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(
    const AudioSampleSource& audioSource, SegmentationChunkStream& segmentation, std::stop_token stop) const {
    // A failed warm-up does not end the call; the run still tries the models on the real windows.
    try {
        warmupModels();
    } catch (const std::exception& error) {
        logger_.debug("Embedding warmup skipped due to error: " + std::string(error.what()));
    }
    // Declared before `run`, which keeps only a reference to it, and so destroyed after it.
    const ExtractorParts parts{
        *this, pldaTransform_, config_, logger_, *memoryOptimizer_, weightFrameCount_, modelBatchLimit_};
    EmbeddingExtractionRun run(parts, audioSource, stop);
    run.extractAll(segmentation);
    run.logSummary();
    return run.takeResults();
}

} // namespace corvandeli
