// Speaker enrolment of the Sortformer diarizer: a sample of one person's speech runs through the
// model as live audio would, so that the speaker cache and FIFO carry that voice; the speaker it
// lands on is named, and the pipeline and the timeline's frames start again from zero.

#include "audio/diarization/streaming/SortformerDiarizer.hpp"

#include "audio/diarization/streaming/SortformerError.hpp"

#include <cstdio>
#include <set>

namespace corvandeli {

namespace {

// The format must hold exactly one conversion, for a double. Text beyond 31 characters is cut off.
std::string formatted(const char* format, double value) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

} // namespace

// Returns null when the sample is empty, too short or without speech, or when the matched speaker
// has a name that may not be overwritten. Missing models and failed chunks throw instead.
std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeaker(std::span<const float> withAudio,
                                                                   std::optional<double> sourceSampleRate,
                                                                   std::optional<std::string> named,
                                                                   bool overwritingAssignedSpeakerName) {
    const std::string desc = named ? "named '" + *named + "'" : "(no name)";
    if (withAudio.empty()) {
        logger_.warning("Failed to enroll speaker " + desc + " because no speech detected");
        return nullptr;
    }
    const auto audio = resampled(withAudio, sourceSampleRate);

    std::scoped_lock lock(mutex_);
    requireModels();
    if (timeline_->hasSegments()) {
        logger_.warning("Trying to enroll a speaker while timeline has segments; timeline will be reset");
    }
    timeline_->reset(true);
    // Taken before the enrolment chunks run, since those may add speakers: restart uses the set to
    // tell earlier speakers from the ones this sample brought in.
    std::set<int64_t> kept;
    for (const auto& [slot, speaker] : timeline_->speakers()) kept.insert(slot);
    clearBuffers();

    audio_.append(audio);
    extractFeatures(coreFrames_ + rightFrames_);
    auto run = runAvailableChunks();
    // The first chunk needs its core and look-ahead, by default (6 + 7) * 0.08 = 1.04 seconds, so
    // a shorter sample ends here.
    if (!run.result) {
        // The enrolment audio must not stay in front of the live audio that follows.
        clearBuffers();
        if (run.error) std::rethrow_exception(run.error);
        const float seconds = static_cast<float>(config_.subsamplingFactor) *
                              static_cast<float>(config_.melStride) / static_cast<float>(config_.sampleRate) *
                              static_cast<float>(config_.chunkLen + config_.chunkRightContext);
        logger_.warning("Failed to enroll speaker " + desc + ": not enough audio was provided. " +
                        "Please provide at least " + formatted("%.2f", seconds) + " seconds of speech.");
        return nullptr;
    }
    while (run.result) {
        // Committed before the error is looked at, so frames confirmed ahead of a failure reach
        // the timeline. The loop ends with the first round that confirms nothing, whose own error
        // is checked after it.
        commit(std::move(*run.result));
        if (run.error) std::rethrow_exception(run.error);
        run = runAvailableChunks();
    }
    if (run.error) std::rethrow_exception(run.error);

    std::shared_ptr<DiarizerSpeaker> chosen;
    int64_t most = 0;
    for (const auto& [slot, speaker] : timeline_->speakers()) {
        const int64_t frames = speaker->speechFrameCount();
        // The first speaker is taken even with zero frames, hence the hasSegments() test further
        // down. On a tie the earlier one stays: counts of 10, 42 and 42 pick the second.
        if (!chosen || frames > most) {
            chosen = speaker;
            most = frames;
        }
    }
    // Drops speakers outside kept and sets the frame count and buffers back, so live audio starts
    // at frame 0. state_ is not touched: the cache and FIFO filled by the sample carry over into
    // the live session.
    const auto restart = [&] {
        timeline_->resetKeepingSpeakersWhere(
            [&](const DiarizerSpeaker& s) { return kept.contains(s.index()); });
        numFramesProcessed_ = 0;
        clearBuffers();
    };
    std::shared_ptr<DiarizerSpeaker> enrolled;
    if (!chosen || !chosen->hasSegments()) {
        logger_.warning("Failed to enroll speaker " + desc + " because no speech detected");
    } else {
        const int64_t index = chosen->index();
        if (const auto old = chosen->name()) {
            if (!overwritingAssignedSpeakerName) {
                logger_.warning("Failed to enroll speaker " + desc + ": diarizer matched existing speaker '" +
                                *old + "' at index " + std::to_string(index) +
                                " and overwritingAssignedSpeakerName=false");
                restart();
                return nullptr;
            }
            logger_.warning("Newly-enrolled speaker " + desc + " will overwrite the old one named " + *old +
                            " at index " + std::to_string(index));
        }
        chosen->setName(named);
        // Without this, restart() would drop a speaker that the sample has just created.
        kept.insert(index);
        enrolled = chosen;
    }
    restart();
    logger_.info(
        "Enrolled speaker " + desc + " with " + std::to_string(audio.size()) + " samples (" +
        formatted("%.1f", static_cast<double>(audio.size()) / static_cast<double>(config_.sampleRate)) +
        "s), spkcache=" + std::to_string(state_.spkcacheLength) +
        ", fifo=" + std::to_string(state_.fifoLength));
    return enrolled;
}

} // namespace corvandeli
