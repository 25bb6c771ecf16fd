/*
 * Labels the speakers of a running session. Audio blocks are queued under lock_, one worker thread
 * feeds them to the session's diarizer, and the finalized turns are published as an immutable
 * snapshot that label queries score without holding the lock. The calls run from preloadModels()
 * through start(), addAudio() or skipAudio() and speakerLabel() to stop(), which prepares the next
 * session's diarizer. Blocks that arrive while no diarizer is set wait in early_ until start()
 * hands them over. Every start and stop raises session_, so results of an older session can be
 * told apart and discarded.
 */
#include "app/session/LiveSpeakerDiarizationService.hpp"

#include "app/core/AppLog.hpp"
#include "audio/diarization/streaming/DiarizerTimelineConfig.hpp"
#include "audio/diarization/streaming/SortformerConfig.hpp"
#include "audio/diarization/streaming/SortformerDiarizer.hpp"
#include "audio/foundation/hub/DownloadUtils.hpp"
#include "audio/foundation/hub/MLModelConfigurationUtils.hpp"
#include "audio/foundation/hub/Repo.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/system/ExceptionText.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>
#include <variant>

namespace sorabeni {

namespace {

constexpr std::string_view kCategory = "Diarization";

void log(std::string_view message) {
    logMessage(kCategory, message);
}

// Lines per block or per label query: a meeting would otherwise write one every few seconds.
void trace(std::string_view message) {
    logDebug(kCategory, message);
}

// `format` must hold exactly one conversion for a double. Text beyond 63 characters is cut off.
std::string formatted(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

const char* flag(bool value) {
    return value ? "true" : "false";
}

// Decides whether a key is shown through labelMap_ or as it stands: "Speaker 2" is mapped to a
// label with the session's prefix, while a key such as "Host" is itself the label.
bool isAnonymous(const std::string& key) {
    return key.starts_with("Speaker ") || key.starts_with("Speaker_");
}

std::string describe(const std::exception_ptr& error) {
    return platform::system::exceptionText(error);
}

} // namespace

// Loading and making are separate steps because the models are kept across sessions, while a
// diarizer gathers the timeline of one session and has to be made anew for the next.
LiveSpeakerDiarizationService::Diarizers LiveSpeakerDiarizationService::sortformerDiarizers() {
    return {
        .loadModels =
            [](std::stop_token stop) {
                // The package takes the models from its cache and fetches them only when a file is
                // missing; its listing of the hub says which of the two happened.
                bool fetched = false;
                auto models = Models::loadFromHuggingFace(
                    corvandeli::SortformerConfig::default_(), std::nullopt, platform::ml::MLComputeUnits::all,
                    [&fetched](const corvandeli::DownloadUtils::DownloadProgress& progress) {
                        if (std::holds_alternative<corvandeli::DownloadUtils::Listing>(progress.phase))
                            fetched = true;
                    },
                    std::move(stop));
                const std::string folder = corvandeli::MLModelConfigurationUtils::defaultModelsDirectory(
                                               corvandeli::Repo::sortformer)
                                               .string();
                log(fetched ? "models downloaded from the model hub into " + folder
                            : "models loaded from disk: " + folder);
                return models;
            },
        .makeDiarizer =
            [](const Models& models) {
                auto diarizer = std::make_shared<corvandeli::SortformerDiarizer>(
                    corvandeli::SortformerConfig::default_(),
                    corvandeli::DiarizerTimelineConfig::sortformerDefault());
                // The models must be in place before the diarizer is handed out: the worker feeds
                // it audio without any further setup.
                diarizer->initialize(models);
                return std::shared_ptr<corvandeli::Diarizer>(std::move(diarizer));
            },
    };
}

// The worker thread starts inside the initializer list and enters work() at once. Members are
// initialized in the order of their declaration, so whatever work() touches has to be declared
// before worker_.
LiveSpeakerDiarizationService::LiveSpeakerDiarizationService(Diarizers diarizers, double backlogLimitSeconds)
    : diarizers_(std::move(diarizers)), backlogLimitSeconds_(backlogLimitSeconds),
      worker_([this](const std::stop_token& stop) { work(stop); }) {}

// The stop request wakes an idle worker, and the join keeps the members alive until it has
// returned. With blocks still queued, the wait in work() goes on returning true after the request,
// so the join lasts until they have all been through step(); call stop() first to discard them.
LiveSpeakerDiarizationService::~LiveSpeakerDiarizationService() {
    worker_.request_stop();
    worker_.join();
}

// Works in two stages: fill cachedModels_ if it is empty, then make a spare diarizer that the next
// start() can take at once. A failed load is logged and not thrown; start() then finds neither and
// loads the models itself.
void LiveSpeakerDiarizationService::preloadModels(std::stop_token stop) {
    log("preloadModels start");
    bool cached = false;
    {
        std::scoped_lock lock(lock_);
        cached = cachedModels_.has_value();
    }
    // The program ends: no session will take a diarizer, let alone models still to be fetched.
    if (stop.stop_requested()) {
        log("preload stopped: the program ends");
        return;
    }
    if (cached) {
        log("models already cached");
    } else {
        try {
            // Loading may mean a download, so it runs without lock_; audio and label queries go on
            // meanwhile.
            Models models = diarizers_.loadModels(stop);
            std::scoped_lock lock(lock_);
            cachedModels_ = std::move(models);
        } catch (...) {
            if (stop.stop_requested()) {
                log("preload stopped: the program ends");
                return;
            }
            const std::string description = describe(std::current_exception());
            logError(kCategory, "preload failed: " + description);
            return;
        }
        log("models preloaded");
    }

    std::optional<Models> models;
    std::optional<std::string> skipped;
    {
        std::scoped_lock lock(lock_);
        // A spare or a running diarizer makes another one needless. The check and the copy of the
        // models share one lock, so that both see the same state.
        if (pendingDiarizer_ || diarizer_) {
            skipped = std::string("skip diarizer init (pending=") + flag(pendingDiarizer_ != nullptr) +
                      " active=" + flag(diarizer_ != nullptr) + ")";
        } else {
            models = cachedModels_;
        }
    }
    if (skipped) {
        log(*skipped);
        return;
    }
    // On this path the cache was filled before or has just been filled, so `models` holds a value.
    // The lock is free while the diarizer is made: a start() in that time makes its own, and the
    // one stored below then serves the session after it.
    auto diarizer = diarizers_.makeDiarizer(*models);
    {
        std::scoped_lock lock(lock_);
        pendingDiarizer_ = std::move(diarizer);
    }
    log("pendingDiarizer ready");
}

std::optional<LiveSpeakerDiarizationService::Models> LiveSpeakerDiarizationService::cachedModelsCopy() {
    std::scoped_lock lock(lock_);
    return cachedModels_;
}

// Tries the quickest source first: the spare diarizer, then a new one from cached models, then a
// full load. Throws CancellationError when the program ends and DiarizationError when the load
// fails for another reason.
std::shared_ptr<corvandeli::Diarizer>
LiveSpeakerDiarizationService::sessionDiarizer(const std::stop_token& stop) {
    std::shared_ptr<corvandeli::Diarizer> diarizer;
    {
        std::scoped_lock lock(lock_);
        // Emptying the slot while taking from it ensures that one spare diarizer does not serve
        // two sessions.
        diarizer = std::exchange(pendingDiarizer_, nullptr);
    }
    if (diarizer) {
        log("using pending diarizer");
        return diarizer;
    }
    if (auto models = cachedModelsCopy()) {
        log("creating new diarizer with cached models");
        return diarizers_.makeDiarizer(*models);
    }
    Models loaded = [&] {
        try {
            // Inside the try, so that a stop requested before the load ends in the same handler as
            // one that interrupts it.
            platform::system::throwIfCancelled(stop);
            return diarizers_.loadModels(stop);
        } catch (...) {
            // A stop may reach the models' loader as another error that holds it: no failure.
            if (stop.stop_requested()) {
                log("model load in start stopped: the program ends");
                throw platform::system::CancellationError();
            }
            const std::string description = describe(std::current_exception());
            logError(kCategory, "model load failed in start: " + description);
            throw DiarizationError::modelLoadFailed(description);
        }
    }();
    {
        std::scoped_lock lock(lock_);
        cachedModels_ = loaded;
    }
    log("loaded models inside start()");
    return diarizers_.makeDiarizer(loaded);
}

// Obtains the diarizer without the lock, as that may take long, and then switches all session
// state over in a single locked step. addAudio() thus sees either no diarizer, and holds its
// block, or the complete new session.
void LiveSpeakerDiarizationService::start(const std::string& labelPrefix, std::stop_token stop) {
    log("start (prefix=" + labelPrefix + ")");
    std::shared_ptr<corvandeli::Diarizer> diarizer;
    try {
        diarizer = sessionDiarizer(stop);
    } catch (...) {
        // No diarizer will take the audio held for this session.
        std::scoped_lock lock(lock_);
        dropEarlyBlocks();
        throw;
    }
    size_t handedOver = 0;
    double heldSeconds = 0;
    {
        std::scoped_lock lock(lock_);
        diarizer_ = std::move(diarizer);
        labelMap_.clear();
        nextLabelIndex_ = 0;
        displayPrefix_ = labelPrefix;
        // From here on, a block of an earlier session that is still in step() finds a different
        // number and its result is discarded.
        ++session_;
        // The new diarizer's second 0 is this session's first block, held or not, also when no
        // stop ended the earlier session: its zero would put every label window at the wrong
        // seconds.
        audioSeconds_ = earlySeconds_;
        // Empty when no block was held; the first addAudio() of the session then sets it.
        diarizeStartedWallClock_ = earlyStartedWallClock_;
        segments_ = std::make_shared<const Segments>();
        handedOver = early_.size();
        heldSeconds = earlyHeldSeconds_;
        // Held blocks were stored with session 0 and no diarizer, as neither was known yet. Both
        // are filled in here, and the blocks keep their order and their start seconds. No limit is
        // checked, because early_ was already kept within it.
        for (Block& block : early_) {
            block.session = session_;
            block.diarizer = diarizer_;
            backlogSeconds_ += static_cast<double>(block.samples.size()) / block.sampleRate;
            backlog_.push_back(std::move(block));
        }
        early_.clear();
        // Has to come after audioSeconds_, the start time and the log figures were taken from the
        // fields it resets.
        dropEarlyBlocks();
    }
    if (handedOver > 0) {
        workQueued_.notify_one();
        log("ready: " + std::to_string(handedOver) + " blocks (" + formatted("%.2f", heldSeconds) +
            " s) held until now go to the diarizer");
    }
    log("ready");
}

// The caller must hold lock_. Clears the blocks together with their clock and counters; a clock
// left behind would shift the start of the next session's audio.
void LiveSpeakerDiarizationService::dropEarlyBlocks() {
    early_.clear();
    earlyHeldSeconds_ = 0;
    earlySeconds_ = 0;
    earlyStartedWallClock_.reset();
    earlyDropped_ = 0;
}

// Only copies and queues, so the capturing thread does not wait for the model. The session's clock
// advances by the block's length whether the block is kept or dropped, which keeps later blocks at
// their true second. Log lines are written after the lock is released.
void LiveSpeakerDiarizationService::addAudio(std::span<const float> samples, double sampleRate) {
    // The negated comparison also turns away a sample rate that is not a number.
    if (samples.empty() || !(sampleRate > 0)) return;
    const double seconds = static_cast<double>(samples.size()) / sampleRate;
    bool first = false;
    bool held = false;
    bool firstHeld = false;
    std::optional<int64_t> droppedWithoutDiarizer;
    std::optional<int64_t> droppedBehind;
    {
        std::scoped_lock lock(lock_);
        if (!diarizer_) {
            held = true;
            // The session's diarizer is still being made (start() runs beside the capture start):
            // its first blocks wait for it, within the same bound as the backlog.
            if (!earlyStartedWallClock_) {
                earlyStartedWallClock_ = std::chrono::system_clock::now();
                firstHeld = true;
            }
            const double startSeconds = earlySeconds_;
            earlySeconds_ += seconds;
            // With a limit of 10 s and 9.5 s held, a block of 1 s is dropped but still moves the
            // clock to 10.5. A following block of 0.4 s fits (9.9 s) and is stored with start
            // second 10.5.
            if (earlyHeldSeconds_ + seconds > backlogLimitSeconds_) {
                droppedWithoutDiarizer = ++earlyDropped_;
            } else {
                early_.push_back({0, nullptr, std::vector<float>(samples.begin(), samples.end()), sampleRate,
                                  startSeconds});
                earlyHeldSeconds_ += seconds;
            }
        } else {
            if (!diarizeStartedWallClock_) {
                diarizeStartedWallClock_ = std::chrono::system_clock::now();
                first = true;
            }
            const double startSeconds = audioSeconds_;
            audioSeconds_ += seconds;
            // An empty backlog takes a block of any length; otherwise a single block longer than
            // the limit could not get through at all.
            if (backlogSeconds_ + seconds > backlogLimitSeconds_ && !backlog_.empty()) {
                droppedBehind = ++droppedBehindCount_;
            } else {
                // The samples are copied because the span belongs to the caller. The shared
                // pointer keeps the diarizer alive for this block even if stop() lets go of it
                // first.
                backlog_.push_back({session_, diarizer_, std::vector<float>(samples.begin(), samples.end()),
                                    sampleRate, startSeconds});
                backlogSeconds_ += seconds;
            }
        }
    }
    if (firstHeld) log("first addAudio held until the diarizer is ready");
    if (droppedWithoutDiarizer) {
        if (*droppedWithoutDiarizer == 1)
            log("addAudio dropped (diarizer=nil): more than " + formatted("%.0f", backlogLimitSeconds_) +
                " s of audio waited for it");
        return;
    }
    if (held) return;
    workQueued_.notify_one();
    if (first) log("first addAudio at wallClock recorded");
    // Reports drops 1, 2 and 3, then 50, 100 and so on, so that a diarizer that stays behind does
    // not fill the log.
    if (droppedBehind && (*droppedBehind <= 3 || *droppedBehind % 50 == 0))
        log("addAudio dropped (diarizer behind) count=" + std::to_string(*droppedBehind));
}

// Moves the session's clock over a stretch without audio. The next block then starts later than
// step() expects, which opens a new run there and keeps the labels at the right seconds.
void LiveSpeakerDiarizationService::skipAudio(double seconds) {
    if (!(seconds > 0)) return;
    std::scoped_lock lock(lock_);
    // Before the session's first block there is no time to keep yet.
    if (diarizer_) {
        if (diarizeStartedWallClock_) audioSeconds_ += seconds;
    } else if (earlyStartedWallClock_) {
        earlySeconds_ += seconds;
    }
}

// Takes one block at a time under the lock and runs the model without it, so that addAudio() and
// the label queries are not held up by a slow pass.
void LiveSpeakerDiarizationService::work(const std::stop_token& stop) {
    std::unique_lock lock(lock_);
    while (true) {
        // False means that a stop was requested and the queue is empty.
        if (!workQueued_.wait(lock, stop, [&] { return !backlog_.empty(); })) return;
        Block block = std::move(backlog_.front());
        backlog_.pop_front();
        backlogSeconds_ -= static_cast<double>(block.samples.size()) / block.sampleRate;
        if (backlog_.empty()) backlogSeconds_ = 0; // no rounding left over
        // Set before the lock is released: between leaving the queue and the end of its step, this
        // flag is the only sign to drain() that a block is still in work.
        stepRunning_ = true;
        lock.unlock();
        step(std::move(block));
        lock.lock();
        stepRunning_ = false;
        stepDone_.notify_all();
    }
}

// Runs on the worker thread. The runs, the fed and expected seconds, the error log and the logged
// state are used from here alone and so need no lock; they are reset when the first block of
// another session arrives.
void LiveSpeakerDiarizationService::step(Block block) {
    if (block.session != workerSession_) {
        workerSession_ = block.session;
        loggedTimelineState_.reset();
        if (const auto summary = stepErrors_.flush()) logError(kCategory, *summary);
        runs_.clear();
        fedSeconds_ = 0;
        expectedSeconds_ = 0;
    }
    // A block after dropped ones continues the diarizer's audio at a later second of the session.
    if (runs_.empty() || block.startSeconds > expectedSeconds_ + 1e-6) {
        // Each run pairs a second of the session with the second of the diarizer's own audio where
        // it begins. After three blocks of 1 s, with the next two dropped, the following block
        // starts at 5 while 3 was expected: the run {5, 3} says that the diarizer's second 3 is
        // the session's second 5. The small tolerance absorbs rounding in the summed lengths.
        runs_.push_back({block.startSeconds, fedSeconds_});
    }
    const double seconds = static_cast<double>(block.samples.size()) / block.sampleRate;
    std::optional<corvandeli::DiarizerTimelineUpdate> update;
    bool fed = false;
    std::exception_ptr error;
    try {
        block.diarizer->addAudio(block.samples, block.sampleRate);
        fed = true;
        update = block.diarizer->process();
    } catch (...) {
        error = std::current_exception();
    }
    // Once addAudio() has succeeded the diarizer holds the samples, even if process() then throws,
    // so the counters must advance. If addAudio() itself failed they stay, and the next block
    // opens a new run.
    if (fed) {
        fedSeconds_ += seconds;
        expectedSeconds_ = block.startSeconds + seconds;
    }

    std::optional<Segments> published;
    // After an error no update tells whether turns were finalized, so the timeline is read in that
    // case too. Otherwise the snapshot is rebuilt only when there is something new in it.
    if (error || (update && !update->finalizedSegments.empty())) {
        published = finalizedSegments(*block.diarizer->timeline());
    }
    std::optional<int64_t> count;
    {
        std::scoped_lock lock(lock_);
        // The session may have been stopped or replaced while the model ran; publishing now would
        // put old turns into the new session.
        if (block.session != session_) return;
        // A new object replaces the old one instead of changing it, so a query that is still
        // scoring the earlier snapshot is not disturbed.
        if (published) segments_ = std::make_shared<const Segments>(std::move(*published));
        if (!error) count = ++addAudioCallCount_;
    }
    // A diarizer that fails once tends to fail on every block: one line per failure, not per block.
    for (const auto& line :
         stepErrors_.note(error ? std::optional("addAudio error: " + describe(error)) : std::nullopt)) {
        if (error) {
            logError(kCategory, line);
        } else {
            log(line);
        }
    }
    if (error) return;
    // Holds a value here: the count is missing only after an error or for an outdated session, and
    // both have returned.
    const int64_t n = *count;
    const auto speakers = block.diarizer->timeline()->speakers();
    int64_t finalized = 0;
    int64_t tentative = 0;
    for (const auto& [index, speaker] : speakers) {
        finalized += speaker->finalizedSegmentCount();
        tentative += speaker->tentativeSegmentCount();
    }
    // The sound server hands out blocks of some 20 ms: a line every so many blocks would still be
    // a line a second. After the first five, a line says that the speakers or their finalized
    // turns changed.
    const std::pair<int64_t, int64_t> state{std::ssize(speakers), finalized};
    const bool changed = loggedTimelineState_ != state;
    loggedTimelineState_ = state;
    if (n >= 6 && !changed) return;
    const std::string count_ = std::to_string(n);
    const std::string samples = std::to_string(block.samples.size());
    const std::string speakerCount = std::to_string(speakers.size());
    trace("addAudio #" + count_ + " samples=" + samples + " speakers=" + speakerCount +
          " finalized=" + std::to_string(finalized) + " tentative=" + std::to_string(tentative));
}

// Translates the diarizer's turns into seconds of the session. The diarizer knows only the audio
// it was fed, so a turn that crosses a gap is cut at the border and each part is shifted by its
// run's offset. With the runs {0, 0} and {5, 3}, a turn from 2 to 4 becomes 2 to 3 and 5 to 6.
LiveSpeakerDiarizationService::Segments
LiveSpeakerDiarizationService::finalizedSegments(const corvandeli::DiarizerTimeline& timeline) const {
    Segments segments;
    for (const auto& [index, speaker] : timeline.speakers()) {
        const auto name = speaker->name();
        for (const auto& segment : speaker->finalizedSegments()) {
            // A name set on the speaker takes precedence over the segment's own label. The form of
            // this key decides later whether it is mapped or shown as it is.
            const std::string key = name ? *name : segment.speakerLabel();
            const float start = static_cast<float>(segment.startFrame) * segment.frameDurationSeconds;
            const float end = static_cast<float>(segment.endFrame) * segment.frameDurationSeconds;
            for (size_t i = 0; i < runs_.size(); ++i) {
                // The first run is open towards the past and the last one towards the future, so a
                // turn whose frames reach slightly beyond the fed audio is not cut off.
                const double runStart =
                    i == 0 ? -std::numeric_limits<double>::infinity() : runs_[i].diarizerSeconds;
                const double runEnd = i + 1 < runs_.size() ? runs_[i + 1].diarizerSeconds
                                                           : std::numeric_limits<double>::infinity();
                if (!(start < runEnd && end > runStart)) continue;
                const auto offset = static_cast<float>(runs_[i].audioSeconds - runs_[i].diarizerSeconds);
                const float partStart = start > runStart ? start : static_cast<float>(runStart);
                const float partEnd = end < runEnd ? end : static_cast<float>(runEnd);
                segments.push_back({key, partStart + offset, partEnd + offset});
            }
        }
    }
    return segments;
}

// Waits until the backlog is empty and no block is in step(). Audio added meanwhile prolongs the
// wait.
void LiveSpeakerDiarizationService::drain() {
    std::unique_lock lock(lock_);
    stepDone_.wait(lock, [&] { return backlog_.empty() && !stepRunning_; });
}

// Turns a wall-clock time into a window of session audio: the time since the first block, less the
// pauses in between. A timestamp 100 s after the first block, with 20 s paused and a window of 5
// s, asks for the seconds 75 to 80. There is no label before the first block has arrived.
std::optional<std::string>
LiveSpeakerDiarizationService::speakerLabel(std::chrono::system_clock::time_point timestamp,
                                            const std::optional<std::string>& previousLabel,
                                            double windowSeconds, const SessionAudioTimeline& audioTimeline) {
    std::optional<std::chrono::system_clock::time_point> zero;
    {
        std::scoped_lock lock(lock_);
        zero = diarizeStartedWallClock_;
    }
    if (!zero) return std::nullopt;
    const double end = std::chrono::duration<double>(timestamp - *zero).count() -
                       audioTimeline.pausedSecondsBetween(*zero, timestamp);
    // Cuts the window at the session's start: an end of 3 s with a window of 5 s gives 0 to 3.
    const double start = std::max(end - windowSeconds, 0.0);
    if (end <= 0) return std::nullopt;
    return dominantSpeakerLabel(previousLabel, start, end);
}

// Scores each speaker by the seconds spoken inside the window, with later speech counting more,
// and returns the label of the highest score. The previous label survives a narrow lead of another
// speaker, so that the label does not flicker between two people. Returns nothing without a
// session or without a finalized turn in the window.
std::optional<std::string>
LiveSpeakerDiarizationService::dominantSpeakerLabel(const std::optional<std::string>& previousLabel,
                                                    double startSeconds, double endSeconds) {
    std::shared_ptr<const Segments> segments;
    int64_t n = 0;
    {
        std::scoped_lock lock(lock_);
        if (!diarizer_) return std::nullopt;
        segments = segments_;
        n = ++dominantQueryCount_;
    }
    const auto s = static_cast<float>(startSeconds);
    const auto e = static_cast<float>(endSeconds);
    // Also covers a window so short that both ends become the same float; the division by its
    // length below needs them to differ.
    if (!(s < e)) return std::nullopt;

    // In the order the speakers first appear, so that equal scores always pick the same one.
    std::vector<std::pair<std::string, float>> scores;
    for (const auto& segment : *segments) {
        const float overlapStart = std::max(segment.start, s);
        const float overlapEnd = std::min(segment.end, e);
        if (!(overlapStart < overlapEnd)) continue;
        // The middle of the overlap gives a weight from 1 at the window's start to 2 at its end.
        // In the window 10 to 20, a turn from 14 to 18 has its middle at 16, so position 0.6 and
        // weight 1.6, and adds 4 × 1.6 = 6.4.
        const float position = ((overlapStart + overlapEnd) * 0.5f - s) / (e - s);
        const float weight = position >= 1.0f ? 2.0f : 1.0f + std::max(position, 0.0f);
        auto found = std::find_if(scores.begin(), scores.end(),
                                  [&](const auto& score) { return score.first == segment.key; });
        if (found == scores.end()) found = scores.insert(scores.end(), {segment.key, 0.0f});
        found->second += (overlapEnd - overlapStart) * weight;
    }
    std::stable_sort(scores.begin(), scores.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    const bool report = n < 6 || n % 20 == 0;
    const std::string range =
        " range=" + formatted("%.1f", startSeconds) + "-" + formatted("%.1f", endSeconds) + "s -> ";
    if (scores.empty()) {
        if (report) trace("dominant query #" + std::to_string(n) + range + "nil (no segments)");
        return std::nullopt;
    }
    const auto& [topKey, topScore] = scores.front();

    if (previousLabel) {
        // Renames change labelMap_ under the same lock. This block has to end before the lock is
        // taken again for the top speaker's label.
        std::unique_lock lock(lock_);
        for (const auto& [key, score] : scores) {
            std::string shown = key;
            if (isAnonymous(key)) {
                // The previous label is the text that was shown, so keys are compared by their
                // mapped label. A key without an entry has not been shown yet and is compared as
                // it is.
                const auto mapped = labelMap_.find(key);
                if (mapped != labelMap_.end()) shown = mapped->second;
            }
            if (shown != *previousLabel) continue;
            // The previous speaker stays when the score is less than 30 percent below the top:
            // with 10 at the top, 7.5 is kept (0.25) and 6.5 is not (0.35). The division is sound
            // because each stored score comes from an overlap longer than zero.
            if (key != topKey && score > 0 && (topScore - score) / topScore < 0.3f) {
                return isAnonymous(key) ? labelForSpeakerKeyLocked(key) : key;
            }
            break;
        }
    }

    std::string label;
    if (isAnonymous(topKey)) {
        std::scoped_lock lock(lock_);
        label = labelForSpeakerKeyLocked(topKey);
    } else {
        label = topKey;
    }
    if (report) {
        trace("dominant query #" + std::to_string(n) + range + label + " (top=" + topKey +
              " duration=" + formatted("%.2f", topScore) + "s)");
    }
    return label;
}

std::string LiveSpeakerDiarizationService::labelForSpeakerKey(const std::string& key) {
    std::scoped_lock lock(lock_);
    return labelForSpeakerKeyLocked(key);
}

// The caller must hold lock_. A key gets its label at the first request and keeps it until start()
// or stop() clears the map, so labels are numbered in the order of asking. Beyond the end of
// suffixes_ a number is used: with three suffixes, the fourth speaker (i = 3) gets "4" after the
// prefix.
std::string LiveSpeakerDiarizationService::labelForSpeakerKeyLocked(const std::string& key) {
    const auto found = labelMap_.find(key);
    if (found != labelMap_.end()) return found->second;
    const int64_t i = nextLabelIndex_;
    const std::string suffix = i < static_cast<int64_t>(suffixes_.size())
                                   ? std::string(suffixes_[static_cast<size_t>(i)])
                                   : std::to_string(i + 1);
    std::string label = displayPrefix_ + " " + suffix;
    labelMap_.emplace(key, label);
    nextLabelIndex_ = i + 1;
    return label;
}

bool LiveSpeakerDiarizationService::hasCachedModels() const {
    std::scoped_lock lock(lock_);
    return cachedModels_.has_value();
}

std::optional<std::chrono::system_clock::time_point>
LiveSpeakerDiarizationService::diarizeStartedWallClock() const {
    std::scoped_lock lock(lock_);
    return diarizeStartedWallClock_;
}

// Changes the labels already given out and leaves their keys, so later turns of the same speaker
// come back under the new label. Where two keys share a label, a rename changes both.
void LiveSpeakerDiarizationService::renameLabel(const std::string& oldLabel, const std::string& newLabel) {
    std::scoped_lock lock(lock_);
    for (auto& [key, label] : labelMap_) {
        if (label == oldLabel) label = newLabel;
    }
}

// Ends the session in one locked step, then closes the old diarizer and prepares the next one on
// the calling thread, so it may last as long as a model load. The cached models are kept.
void LiveSpeakerDiarizationService::stop(std::stop_token preloadStop) {
    log("stop");
    std::shared_ptr<corvandeli::Diarizer> diarizer;
    {
        std::scoped_lock lock(lock_);
        // With diarizer_ empty, label queries return nothing, and blocks that still arrive are
        // held as the start of a next session.
        diarizer = std::exchange(diarizer_, nullptr);
        labelMap_.clear();
        nextLabelIndex_ = 0;
        addAudioCallCount_ = 0;
        dominantQueryCount_ = 0;
        diarizeStartedWallClock_.reset();
        ++session_;
        audioSeconds_ = 0;
        droppedBehindCount_ = 0;
        segments_ = std::make_shared<const Segments>();
        dropEarlyBlocks();
        // The ended session's labels are decided: its queued audio is not worth a model pass.
        backlog_.clear();
        backlogSeconds_ = 0;
    }
    // The backlog was emptied without a step, so a waiting drain() has to be woken from here.
    stepDone_.notify_all();
    if (diarizer) {
        try {
            static_cast<void>(diarizer->finalizeSession());
        } catch (...) {
            // Nothing reads the last update of an ended session.
        }
    }
    // Has to come after diarizer_ was emptied: preloadModels() makes no spare while a session has
    // a diarizer.
    preloadModels(std::move(preloadStop));
}

} // namespace sorabeni
