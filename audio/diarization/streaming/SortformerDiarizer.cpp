/*
 * Turns audio into speaker predictions on a timeline, either live or for a whole recording. Live
 * audio is resampled, buffered, turned into features, cut into overlapping chunks by nextChunk()
 * and run through the model by runChunk(), which also updates state_ for the next chunk, so chunks
 * must run in order. Confirmed frames are appended to the timeline; tentative look-ahead frames
 * are replaced by the next chunk or made final by finalizeSession(). Chunks need models from
 * initialize(). Private helpers that touch shared state expect the caller to hold mutex_, which is
 * not recursive.
 */
#include "audio/diarization/streaming/SortformerDiarizer.hpp"

#include "audio/diarization/streaming/SortformerError.hpp"
#include "audio/diarization/streaming/SortformerFeatureLoader.hpp"
#include "audio/foundation/audio/AudioConverter.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace corvandeli {

namespace {

std::string twoDecimals(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

} // namespace

// Chunk sizes are turned from encoder frames into mel frames once: by default the core is 6 * 8 =
// 48, the left context 8 and the right context 56.
SortformerDiarizer::SortformerDiarizer(SortformerConfig config, DiarizerTimelineConfig timelineConfig)
    : config_(config), logger_("SortformerDiarizerPipeline"), stateUpdater_(config),
      coreFrames_(config.subsamplingFactor * config.chunkLen),
      leftFrames_(config.subsamplingFactor * config.chunkLeftContext),
      rightFrames_(config.subsamplingFactor * config.chunkRightContext),
      timeline_(std::make_shared<DiarizerTimeline>(timelineConfig)), state_(config) {}

void SortformerDiarizer::initialize(SortformerModels models) {
    {
        std::scoped_lock lock(mutex_);
        models_ = std::move(models);
        state_ = SortformerStreamingState(config_);
        bufferReset(false);
    }
    logger_.info("Sortformer initialized with pre-loaded models");
}

void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath) {
    logger_.info("Initializing Sortformer diarizer (combined pipeline mode)");
    // Loading runs before the lock is taken, so it does not hold up other calls, and an exception
    // here leaves the current models and session as they were.
    auto models = SortformerModels::load(config_, mainModelPath);
    const double duration = models.compilationDuration();
    {
        std::scoped_lock lock(mutex_);
        models_ = std::move(models);
        state_ = SortformerStreamingState(config_);
        bufferReset(false);
    }
    logger_.info("Sortformer initialized in " + twoDecimals(duration) + "s");
}

bool SortformerDiarizer::isAvailable() const {
    std::scoped_lock lock(mutex_);
    return models_.has_value();
}

int64_t SortformerDiarizer::numFramesProcessed() const {
    std::scoped_lock lock(mutex_);
    return numFramesProcessed_;
}

std::optional<double> SortformerDiarizer::modelFrameHz() const {
    return 1.0 / static_cast<double>(config_.frameDurationSeconds());
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::timeline() const {
    std::scoped_lock lock(mutex_);
    return timeline_;
}

SortformerStreamingState SortformerDiarizer::state() const {
    std::scoped_lock lock(mutex_);
    return state_;
}

std::vector<float> SortformerDiarizer::resampled(std::span<const float> samples,
                                                 std::optional<double> rate) const {
    // Without a rate the samples are taken to be at the model's rate already. Only the const
    // config_ is read, so no lock is needed.
    if (!rate || *rate == static_cast<double>(config_.sampleRate) || samples.empty()) {
        return {samples.begin(), samples.end()};
    }
    return AudioConverter(static_cast<double>(config_.sampleRate), false).resample(samples, *rate);
}

void SortformerDiarizer::requireModels() const {
    if (!models_) throw SortformerError(SortformerError::Kind::notInitialized);
}

// Leaves state_, the timeline and numFramesProcessed_ alone; enrolment relies on this to keep the
// speaker cache. startFeat_ indexes featureBuffer_, so the two are cleared together. Chunk index 0
// makes the next live chunk run with a left context of 0.
void SortformerDiarizer::clearBuffers() {
    audio_.reset();
    featureBuffer_.clear();
    startFeat_ = 0;
    diarizerChunkIndex_ = 0;
}

void SortformerDiarizer::bufferReset(bool keepingSpeakers) {
    clearBuffers();
    numFramesProcessed_ = 0;
    finalized_ = false;
    timeline_->reset(keepingSpeakers);
    const int64_t frames = (config_.chunkLen + config_.chunkLeftContext + config_.chunkRightContext) *
                               config_.subsamplingFactor +
                           config_.chunkLen * config_.subsamplingFactor;
    featureBuffer_.reserve(static_cast<size_t>(frames * config_.melFeatures));
}

void SortformerDiarizer::extractFeatures(int64_t targetFrames) {
    audio_.extract(targetFrames, featureBuffer_);
}

void SortformerDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    const auto audio = resampled(samples, sourceSampleRate);
    std::scoped_lock lock(mutex_);
    audio_.append(audio);
    // The target counts frames from the front of featureBuffer_: by default 0 + 48 + 56 = 104 for
    // the first chunk of a session, and 112 once 8 frames of left context are kept.
    extractFeatures(startFeat_ + coreFrames_ + rightFrames_);
}

std::optional<SortformerDiarizer::ChunkFeatures> SortformerDiarizer::nextChunk() {
    const int64_t bands = config_.melFeatures;
    const int64_t available = std::ssize(featureBuffer_) / bands;
    const int64_t end = std::min(available, startFeat_ + coreFrames_);
    // A chunk needs its full look-ahead. When the core itself is short, end equals available, so
    // with a right context above zero the second test holds the chunk back.
    if (startFeat_ >= end || available < end + rightFrames_) return std::nullopt;
    // The left context is cut to what exists: none for the first chunk, which is 104 frames long
    // by default, then 8, giving 112.
    const int64_t from = startFeat_ - std::min(startFeat_, leftFrames_);
    ChunkFeatures chunk{
        {featureBuffer_.begin() + from * bands, featureBuffer_.begin() + (end + rightFrames_) * bands},
        end + rightFrames_ - from};
    startFeat_ = end;
    // Drops what the next chunk does not need, after the copy above because erasing shifts the
    // frames. By default the first core ends at 48, so 40 frames go and startFeat_ becomes 8.
    // While end is not beyond leftFrames_, nothing is erased.
    if (end - leftFrames_ >= 1) {
        featureBuffer_.erase(featureBuffer_.begin(), featureBuffer_.begin() + (end - leftFrames_) * bands);
        startFeat_ -= end - leftFrames_;
    }
    return chunk;
}

StreamingUpdateResult SortformerDiarizer::runChunk(std::span<const float> features, int64_t length,
                                                   int64_t leftContext, int64_t rightContext) {
    const auto out = models_->runMainModel(features, length, state_.spkcache, state_.spkcacheLength,
                                           state_.fifo, state_.fifoLength, config_);
    // Takes the smaller of 512 floats per reported frame and the floats returned, so first()
    // cannot run past the vector. The max below turns a negative count into an empty span.
    const auto embeddingCount =
        std::min<int64_t>(config_.preEncoderDims * out.chunkLength, std::ssize(out.chunkEmbeddings));
    return stateUpdater_.streamingUpdate(
        state_,
        std::span<const float>(out.chunkEmbeddings)
            .first(static_cast<size_t>(std::max<int64_t>(embeddingCount, 0))),
        out.predictions, leftContext, rightContext);
}

// Runs chunks until nextChunk() has none. A chunk's error is returned, not thrown, so the caller
// can first store what earlier chunks confirmed; missing models throw directly.
// numFramesProcessed_ is the result's start frame and is not advanced here, so the caller must add
// the confirmed count.
SortformerDiarizer::ChunkRun SortformerDiarizer::runAvailableChunks() {
    requireModels();
    ChunkRun run;
    std::vector<float> confirmed;
    std::vector<float> tentative;
    int64_t confirmedFrames = 0;
    try {
        while (auto chunk = nextChunk()) {
            auto result =
                runChunk(chunk->features, chunk->length,
                         diarizerChunkIndex_ == 0 ? 0 : config_.chunkLeftContext, config_.chunkRightContext);
            confirmed.insert(confirmed.end(), result.confirmed.begin(), result.confirmed.end());
            confirmedFrames += result.confirmedFrameCount();
            // The next core covers audio that was look-ahead here, so the latest tentative
            // predictions replace the earlier ones instead of joining them.
            tentative = std::move(result.tentative);
            ++diarizerChunkIndex_;
        }
    } catch (...) {
        run.error = std::current_exception();
    }
    if (!confirmed.empty()) {
        const int64_t tentativeFrames = std::ssize(tentative) / config_.numSpeakers;
        run.result = DiarizerChunkResult(numFramesProcessed_, std::move(confirmed), confirmedFrames,
                                         std::move(tentative), tentativeFrames);
    }
    return run;
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::commit(DiarizerChunkResult result) {
    numFramesProcessed_ += result.finalizedFrameCount;
    return timeline_->addChunk(std::move(result));
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process() {
    std::scoped_lock lock(mutex_);
    return processLocked();
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate) {
    const auto audio = resampled(samples, sourceSampleRate);
    std::scoped_lock lock(mutex_);
    // Checked before the append, so a call that throws here leaves no audio behind. One lock
    // covers append and run, so another thread's audio cannot come between them.
    requireModels();
    audio_.append(audio);
    extractFeatures(startFeat_ + coreFrames_ + rightFrames_);
    return processLocked();
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::processLocked() {
    requireModels();
    // A finalized session has made its look-ahead frames final: running on would predict them
    // again and put them on the timeline twice. A reset starts the next session.
    if (finalized_) return std::nullopt;
    auto run = runAvailableChunks();
    std::optional<DiarizerTimelineUpdate> update;
    // The chunks that ran before a failure reach the timeline, so it never lags the audio.
    if (run.result) update = commit(std::move(*run.result));
    if (run.error) std::rethrow_exception(run.error);
    return update;
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::finalizeSession() {
    std::scoped_lock lock(mutex_);
    requireModels();
    if (finalized_) return std::nullopt;
    std::vector<float> all;
    std::optional<std::vector<float>> lastFrames;
    while (true) {
        extractFeatures(startFeat_ + coreFrames_ + rightFrames_);
        auto run = runAvailableChunks();
        if (run.result) {
            all.insert(all.end(), run.result->finalizedPredictions.begin(),
                       run.result->finalizedPredictions.end());
            numFramesProcessed_ += run.result->finalizedFrameCount;
            lastFrames = std::move(run.result->tentativePredictions);
        }
        if (run.error) {
            // What ran is committed; the session stays open.
            if (!all.empty())
                timeline_->addPredictions(std::move(all), lastFrames.value_or(std::vector<float>{}));
            std::rethrow_exception(run.error);
        }
        if (!run.result) break;
    }
    // If no chunk ran in this call, the frames still tentative on the timeline are the ones to
    // make final. If one did, with 6 confirmed and 7 tentative frames, all ends with 13 * 4 = 52
    // values and the count grows by 13.
    if (!lastFrames) lastFrames = timeline_->tentativePredictions();
    all.insert(all.end(), lastFrames->begin(), lastFrames->end());
    numFramesProcessed_ += std::ssize(*lastFrames) / config_.numSpeakers;
    std::optional<DiarizerTimelineUpdate> update;
    if (!all.empty()) update = timeline_->addPredictions(std::move(all), {});
    timeline_->finalize();
    finalized_ = true;
    return update;
}

std::shared_ptr<DiarizerTimeline>
SortformerDiarizer::processComplete(std::span<const float> samples, std::optional<double> sourceSampleRate,
                                    std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                    const ProgressCallback& progressCallback) {
    const auto audio = resampled(samples, sourceSampleRate);
    return runWholeRecording(audio, keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback);
}

std::shared_ptr<DiarizerTimeline>
SortformerDiarizer::processComplete(const std::filesystem::path& audioFileURL,
                                    std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                    const ProgressCallback& progressCallback) {
    const auto audio =
        AudioConverter(static_cast<double>(config_.sampleRate), false).resampleAudioFile(audioFileURL);
    return runWholeRecording(audio, keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback);
}

std::shared_ptr<DiarizerTimeline>
SortformerDiarizer::runWholeRecording(std::span<const float> samples,
                                      std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                      const ProgressCallback& progressCallback) {
    std::scoped_lock lock(mutex_);
    requireModels();
    // By default speakers are kept if nothing is buffered and no chunk has run since the last
    // clear, which is how enrolment ends. This must be read before bufferReset() clears those
    // fields. Keeping also leaves state_, and so the cache built by enrolment, in place.
    const bool keep = keepingEnrolledSpeakers.value_or(featureBuffer_.empty() && audio_.isEmpty() &&
                                                       diarizerChunkIndex_ == 0);
    if (!keep) state_ = SortformerStreamingState(config_);
    bufferReset(keep);

    const int64_t sub = config_.subsamplingFactor;
    const int64_t total = std::ssize(samples);
    SortformerFeatureLoader loader(config_, samples);
    std::vector<float> finalized;
    std::vector<float> tentative;
    int64_t chunksDone = 0;
    while (auto chunk = loader.next()) {
        // Mel frame offsets become encoder frames. The left is rounded to the nearest, so 8 gives
        // 12 / 8 = 1; the right is rounded up so that a partial frame counts, so 20 gives 27 / 8 =
        // 3.
        auto result = runChunk(chunk->chunkFeatures, chunk->chunkLength, (chunk->leftOffset + sub / 2) / sub,
                               (chunk->rightOffset + sub - 1) / sub);
        finalized.insert(finalized.end(), result.confirmed.begin(), result.confirmed.end());
        tentative = std::move(result.tentative);
        ++diarizerChunkIndex_;
        ++chunksDone;
        if (progressCallback) {
            // Runs with mutex_ held, so the callback must not call methods that lock it. By
            // default each chunk counts for 48 * 160 = 7,680 samples; with 20,000 samples, a third
            // report is capped from 23,040 to 20,000.
            progressCallback(std::min(total, diarizerChunkIndex_ * coreFrames_ * config_.melStride), total,
                             chunksDone);
        }
    }
    const int64_t totalProbs = std::ssize(finalized) + std::ssize(tentative);
    numFramesProcessed_ = totalProbs / config_.numSpeakers;
    if (config_.debugMode) {
        std::cout << "[DEBUG] Phase 2 complete: diarizerChunks=" << diarizerChunkIndex_
                  << ", totalProbs=" << totalProbs << ", totalFrames=" << numFramesProcessed_ << std::endl;
    }
    timeline_->rebuild(std::move(finalized), std::move(tentative), keep, finalizeOnCompletion);
    return timeline_;
}

void SortformerDiarizer::reset() {
    std::scoped_lock lock(mutex_);
    state_ = SortformerStreamingState(config_);
    bufferReset(false);
    logger_.debug("Sortformer state reset");
}

// Afterwards process() throws until initialize() supplies models again, while addAudio() still
// buffers.
void SortformerDiarizer::cleanup() {
    std::scoped_lock lock(mutex_);
    models_.reset();
    state_.cleanup();
    bufferReset(false);
    logger_.info("Sortformer resources cleaned up");
}

} // namespace corvandeli
