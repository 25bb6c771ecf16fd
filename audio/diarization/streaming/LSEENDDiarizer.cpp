/*
 * Turns queued audio into speaker probabilities on a timeline, either incrementally or for a whole
 * recording, and can bind a voice to a speaker slot beforehand. Audio enters the feature provider,
 * and one shared loop pulls ready chunks from it, runs the model and hands the collected
 * probabilities to the timeline. Provider, model state, timeline and the count of frames fed to
 * the model describe one stream, so resets and rollbacks have to move them together. A model must
 * be attached before audio is queued or processed. Ending a stream means draining with silence,
 * processing what that releases, then finalizing the timeline.
 */
#include "audio/diarization/streaming/LSEENDDiarizer.hpp"

#include "audio/diarization/streaming/LSEENDError.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace corvandeli {

namespace {

DiarizerTimelineConfig defaultTimelineConfig() {
    // Both numbers are placeholders: attach() overwrites the slot count and frame length with the
    // model's own values.
    return DiarizerTimelineConfig::default_(1, 0.1f);
}

} // namespace

// The timeline is built from the parameter, not from timelineConfig_, because timeline_ is
// declared earlier and so is initialized before that member exists.
LSEENDDiarizer::LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig)
    : timeline_(std::make_shared<DiarizerTimeline>(timelineConfig.value_or(defaultTimelineConfig()))),
      timelineConfig_(timelineConfig.value_or(defaultTimelineConfig())), logger_("LSEENDDiarizer") {}

LSEENDDiarizer::LSEENDDiarizer(std::shared_ptr<LSEENDModel> model,
                               std::optional<DiarizerTimelineConfig> timelineConfig)
    : timelineConfig_(timelineConfig.value_or(defaultTimelineConfig())), logger_("LSEENDDiarizer") {
    // The provider is built in its own statement because the next line moves model away; model
    // must not be null, as it is dereferenced here.
    auto session = std::make_unique<LSEENDFeatureProvider>(model->metadata());
    attach(std::move(model), std::move(session));
}

LSEENDDiarizer::LSEENDDiarizer(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                               std::optional<DiarizerTimelineConfig> timelineConfig)
    : LSEENDDiarizer(LSEENDModel::loadFromHuggingFace(variant, stepSize, std::nullopt,
                                                      platform::ml::MLComputeUnits::cpuOnly),
                     timelineConfig) {}

void LSEENDDiarizer::initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                                const std::optional<std::filesystem::path>& cacheDirectory,
                                platform::ml::MLComputeUnits computeUnits,
                                const DownloadUtils::ProgressHandler& progressHandler) {
    initialize(
        LSEENDModel::loadFromHuggingFace(variant, stepSize, cacheDirectory, computeUnits, progressHandler));
}

void LSEENDDiarizer::initialize(std::shared_ptr<LSEENDModel> model) {
    // Everything that depends on the new metadata is built before attach() touches a member, so a
    // throw here leaves the previous model and session in use.
    auto session = std::make_unique<LSEENDFeatureProvider>(model->metadata());
    attach(std::move(model), std::move(session));
    session_->reset();
    // A new model starts its output delay afresh, so the warm-up count has to restart with it.
    framesFedToModel_ = 0;
    finalized_ = false;
}

// Installs model and provider as a pair; cleanup() releases them as a pair too. Callers that still
// hold the earlier timeline pointer keep the old object and see none of the new results.
void LSEENDDiarizer::attach(std::shared_ptr<LSEENDModel> model,
                            std::unique_ptr<LSEENDFeatureProvider> session) {
    const auto& m = model->metadata();
    timelineConfig_.numSpeakers = m.maxSpeakers;
    timelineConfig_.frameDurationSeconds = m.frameDurationSeconds;
    timeline_ = std::make_shared<DiarizerTimeline>(timelineConfig_);
    // The metadata is still readable through m after this move, since only the pointer changes
    // hands and model_ keeps the object alive.
    model_ = std::move(model);
    session_ = std::move(session);
    targetSampleRate_ = m.sampleRate;
    // Frames per second is the inverse of the frame length: 0.1 s per frame gives 10 Hz.
    modelFrameHz_ = 1.0 / static_cast<double>(m.frameDurationSeconds);
    numSpeakers_ = m.maxSpeakers;
    isAvailable_ = true;
}

void LSEENDDiarizer::requireSession() const {
    if (!session_ || !model_) throw LSEENDError::notInitialized();
}

int64_t LSEENDDiarizer::numFramesProcessed() const {
    return timeline_->numFinalizedFrames();
}

void LSEENDDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    if (samples.empty()) return;
    if (!session_) throw LSEENDError::notInitialized();
    session_->enqueueAudio(samples, sourceSampleRate, true);
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process() {
    return processReadyChunks(true, {});
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate) {
    // An empty block queues nothing, but chunks already waiting are still processed.
    addAudio(samples, sourceSampleRate);
    return process();
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::processReadyChunks(bool trackWarmup,
                                                                         const ProgressCallback& progress) {
    requireSession();
    const auto& m = model_->metadata();
    const int64_t samplesPerChunk = m.hopLength * m.subsampling * m.chunkSize;
    const int64_t ready = session_->readyChunks();
    const int64_t total = ready * samplesPerChunk;
    std::vector<float> predictions;
    // Clamping at zero keeps a negative count from turning into a huge size_t.
    predictions.reserve(static_cast<size_t>(std::max<int64_t>(ready, 0) * m.maxSpeakers * m.chunkSize));
    int64_t done = 0;
    std::exception_ptr error;
    try {
        while (auto* input = session_->emitNextChunk()) {
            if (trackWarmup) {
                // Marks how much of this chunk still falls inside the model's delay. With a
                // chunkSize of 10 and a convDelay of 25, successive chunks get 10, 10, 5 and then
                // 0. Enrolment passes trackWarmup as false, which leaves both this setting and the
                // counter untouched.
                input->setWarmupFrames(
                    std::max<int64_t>(0, std::min(m.chunkSize, m.convDelay - framesFedToModel_)));
                framesFedToModel_ += m.chunkSize;
            }
            const auto probs = model_->predict(*input);
            predictions.insert(predictions.end(), probs.begin(), probs.end());
            ++done;
            // Runs after the chunk's output is stored, so a callback that throws is caught below
            // without losing that chunk.
            if (progress) progress(done * samplesPerChunk, total, done);
        }
    } catch (...) {
        error = std::current_exception();
    }
    std::optional<DiarizerTimelineUpdate> update;
    // The chunks that ran before a failure reach the timeline, so it never lags the model state.
    if (!predictions.empty()) update = timeline_->addPredictions(std::move(predictions), {});
    // The caller gets the exception instead of the update, though the timeline already holds the
    // frames.
    if (error) std::rethrow_exception(error);
    return update;
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::finalizeSession() {
    if (finalized_) return std::nullopt;
    if (!session_) throw LSEENDError::notInitialized();
    session_->drainRightContextWithSilence(true);
    auto update = processReadyChunks(true, {});
    timeline_->finalize();
    // Set last, so a failure in the steps above does not mark the session as finished; once set,
    // further calls return nothing until a reset or a new recording.
    finalized_ = true;
    return update;
}

std::shared_ptr<DiarizerTimeline>
LSEENDDiarizer::startWholeRecording(std::optional<bool> keepingEnrolledSpeakers) {
    requireSession();
    // By default, speakers survive only if the timeline has no segments, as after an enrolment;
    // segments from an earlier recording cause its speakers to be dropped.
    const bool keep = keepingEnrolledSpeakers.value_or(!timeline_->hasSegments());
    session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    timeline_->reset(keep);
    return timeline_;
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::runToCompletion(bool finalizeOnCompletion,
                                                                  const ProgressCallback& progress) {
    // Draining comes before processing so the silence's chunks run in the same pass and count
    // towards the progress total. The session is not checked here because startWholeRecording()
    // has already done so.
    if (finalizeOnCompletion) session_->drainRightContextWithSilence(true);
    processReadyChunks(true, progress);
    if (finalizeOnCompletion) {
        timeline_->finalize();
        finalized_ = true;
    }
    return timeline_;
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  const ProgressCallback& progressCallback) {
    startWholeRecording(keepingEnrolledSpeakers);
    addAudio(samples, sourceSampleRate);
    return runToCompletion(finalizeOnCompletion, progressCallback);
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(const std::filesystem::path& audioFileURL,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  const ProgressCallback& progressCallback) {
    startWholeRecording(keepingEnrolledSpeakers);
    session_->enqueueAudioFile(audioFileURL);
    return runToCompletion(finalizeOnCompletion, progressCallback);
}

std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollSpeaker(std::span<const float> withAudio,
                                                               std::optional<double> sourceSampleRate,
                                                               std::optional<std::string> named,
                                                               bool overwritingAssignedSpeakerName) {
    if (!session_) throw LSEENDError::notInitialized();
    // Taken before the drain below, so a rollback also undoes the silence and the processing of
    // pending audio.
    auto providerSnapshot = session_->takeSnapshot();
    const auto timelineSnapshot = timeline_->takeSnapshot();
    // The warm-up count belongs with the model state: a rolled-back stream must lose the model's
    // delay again, or every later frame lands that many frames late.
    const int64_t framesFedBefore = framesFedToModel_;
    if (timeline_->hasSegments())
        logger_.warning("Enrolling speaker mid session. The timeline will be reset if successful.");

    // Flushes the stream's pending audio first, so its segments cannot be mistaken for the
    // enrolled voice and speakers first heard in it are included in known.
    session_->drainRightContextWithSilence(true);
    processReadyChunks(true, {});
    std::set<int64_t> known;
    for (const auto& [slot, speaker] : timeline_->speakers()) {
        if (!named || speaker->name()) known.insert(slot);
    }

    session_->enqueueAudio(withAudio, sourceSampleRate, false);
    session_->drainRightContextWithSilence(true);
    const auto update = processReadyChunks(false, {});
    // Usable once, since it moves the provider snapshot out; each caller returns its null result
    // immediately.
    const auto rollback = [&] {
        session_->rollback(std::move(providerSnapshot), false);
        timeline_->rollback(timelineSnapshot, false);
        framesFedToModel_ = framesFedBefore;
        return std::shared_ptr<DiarizerSpeaker>();
    };
    // Stops when no chunk produced output or no speech was found, which also guarantees totals has
    // an entry for the selection below.
    if (!update || update->finalizedSegments.empty()) return rollback();

    std::map<int64_t, float> totals;
    for (const auto& s : update->finalizedSegments) {
        // Adds up seconds per slot, with endFrame exclusive: frames 5 to 25 at 0.1 s add 2.0 s.
        totals[s.speakerIndex] += s.frameDurationSeconds * static_cast<float>(s.endFrame - s.startFrame);
    }
    // A slot not yet known (a new speaker, or an unnamed one when a name is given) wins over a
    // known one; among equals the larger total wins.
    auto choice = totals.begin();
    // With totals of 3.0 s for slot 0 and 1.2 s for slot 1, slot 1 wins if only slot 0 is known,
    // while slot 0 wins if both are. On equal totals the lower slot stays, because the comparison
    // is strict.
    for (auto it = std::next(totals.begin()); it != totals.end(); ++it) {
        const bool itKnown = known.contains(it->first);
        const bool choiceKnown = known.contains(choice->first);
        const bool larger = it->second > choice->second;
        if ((known.empty() && larger) || (!itKnown && (choiceKnown || larger)) ||
            (itKnown && choiceKnown && larger)) {
            choice = it;
        }
    }
    const auto speakers = timeline_->speakers();
    const auto found = speakers.find(choice->first);
    if (found == speakers.end()) return rollback();
    // When a name is given, known holds only slots that already have one, so this refuses to
    // rename such a slot without permission.
    if (named && !overwritingAssignedSpeakerName && known.contains(choice->first)) return rollback();
    found->second->setName(named);
    // Clears the enrolment audio's segments but keeps the speakers, so the next recording starts
    // with this one in place.
    timeline_->reset(true);
    return found->second;
}

// Keeps the model attached and also works without one; unlike the reset after enrolment, it drops
// the speakers.
void LSEENDDiarizer::reset() {
    if (session_) session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    timeline_->reset(false);
}

// Clears the model-derived values too, so the accessors report no rate or speaker count until
// initialize() attaches another model.
void LSEENDDiarizer::cleanup() {
    if (session_) session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    model_.reset();
    session_.reset();
    modelFrameHz_.reset();
    numSpeakers_.reset();
    targetSampleRate_.reset();
    isAvailable_ = false;
}

} // namespace corvandeli
