#pragma once

// The interface of the streaming speaker diarizers: feed mono audio in blocks of any length, run
// what is ready, and read who spoke when from the returned updates or from the timeline. A
// diarizer is one long-lived object shared by pointer. Loading a model is each implementation's
// own initialisation; the interface only reports whether it happened.
//
//   diarizer.addAudio(block, 48'000.0);
//   diarizer.process();
//   for (const auto& [slot, speaker] : diarizer.timeline()->speakers()) ...
//   diarizer.finalizeSession();
//
// Frames count from the start of the session (the last reset); the timeline may be read from
// another thread at any time. Operations are not re-entrant: a progress callback must not call
// back into the same diarizer.

#include "audio/diarization/streaming/DiarizerTimeline.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace corvandeli {

class Diarizer {
public:
    // (samples processed so far, total samples, chunks processed so far), after each model chunk.
    using ProgressCallback = std::function<void(int64_t, int64_t, int64_t)>;

    virtual ~Diarizer() = default;

    [[nodiscard]] virtual bool isAvailable() const = 0;
    // Output frames committed since the session began.
    [[nodiscard]] virtual int64_t numFramesProcessed() const = 0;
    [[nodiscard]] virtual std::optional<int64_t> targetSampleRate() const = 0;
    [[nodiscard]] virtual std::optional<double> modelFrameHz() const = 0;
    [[nodiscard]] virtual std::optional<int64_t> numSpeakers() const = 0;
    // Read it again after an initialisation: an implementation may replace the object.
    [[nodiscard]] virtual std::shared_ptr<DiarizerTimeline> timeline() const = 0;

    // Appends a block; an absent rate means the samples are at targetSampleRate already. Runs no
    // model. Throws the converter's error when resampling fails (nothing is appended).
    virtual void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) = 0;
    // Runs the model over what is ready; nothing when no new frame was committed.
    virtual std::optional<DiarizerTimelineUpdate> process() = 0;
    virtual std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                          std::optional<double> sourceSampleRate) = 0;
    // Diarizes one whole recording and rebuilds the timeline from it. An absent
    // keepingEnrolledSpeakers lets the implementation decide by its own rule.
    virtual std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate,
                                                              std::optional<bool> keepingEnrolledSpeakers,
                                                              bool finalizeOnCompletion,
                                                              const ProgressCallback& progressCallback) = 0;
    // As above for an audio file, converted to targetSampleRate and one channel first.
    virtual std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL,
                                                              std::optional<bool> keepingEnrolledSpeakers,
                                                              bool finalizeOnCompletion,
                                                              const ProgressCallback& progressCallback) = 0;
    // Forgets the session; the model stays loaded.
    virtual void reset() = 0;
    // Releases the model and the streaming state; isAvailable() becomes false.
    virtual void cleanup() = 0;
    // Runs a sample of one person's speech so that the diarizer knows that voice, and names the
    // matching speaker. Nothing when enrolment was refused (too little audio, no speech, or a
    // named speaker matched without permission to rename).
    virtual std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> withAudio,
                                                           std::optional<double> sourceSampleRate,
                                                           std::optional<std::string> named,
                                                           bool overwritingAssignedSpeakerName) = 0;
    // Flushes what can still be processed and makes every tentative prediction and segment final.
    // Nothing when there was nothing to report or the session was already finalized.
    virtual std::optional<DiarizerTimelineUpdate> finalizeSession() = 0;
};

} // namespace corvandeli
