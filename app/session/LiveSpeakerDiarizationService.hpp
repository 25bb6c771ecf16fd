#pragma once

// The live speaker labels of a session ("相手 A", "相手 B"...): one streaming diarizer per
// session, fed with every block of system audio, and the question which speaker dominated the
// seconds that end at a given moment. The loaded models stay for the life of the service, and a
// diarizer is prepared ahead of the next session.
//
//   LiveSpeakerDiarizationService service;
//   service.preloadModels(stop);                      // background, at start-up
//   service.start("相手", stop);                      // background, at session start
//   service.addAudio(block, 16'000);                  // capture thread
//   service.speakerLabel(chunkTime, previous, 7.5, timeline);   // main thread
//   service.stop(stop);                               // background, at session end
//
// Each model load (a download when they are missing) ends once `stop` is requested: the
// program's end waits for none.
//
// Threads: the capture thread only queues its block; the diarizer runs on the service's own
// worker, which takes at most `backlogLimitSeconds` of audio in arrears. A block that would go
// past that is dropped (and logged), so capture never waits for the model. After each step the
// worker publishes the finalized segments, and a label query reads that copy: it never waits for
// a running step. A block dropped there leaves a gap in the diarizer's audio, which the worker
// accounts for, so the segments stay on the time axis of the audio handed to addAudio.
//
// Capture starts beside start(), which may still be making the session's diarizer when the first
// blocks arrive: blocks without a diarizer are held (within the same bound) and handed to the
// diarizer start() makes; a stop or a failed start drops them.

#include "app/core/RepeatedLogLine.hpp"
#include "app/session/SessionServices.hpp"

#include "audio/diarization/streaming/Diarizer.hpp"
#include "audio/diarization/streaming/SortformerModels.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sorabeni {

class LiveSpeakerDiarizationService final : public SpeakerDiarizationService {
public:
    using Models = corvandeli::SortformerModels;

    // How the models are loaded and diarizers made.
    struct Diarizers {
        // Throws when the models cannot be had, and platform::system::CancellationError (or an
        // error holding it) once `stop` is requested.
        std::function<Models(std::stop_token stop)> loadModels;
        // A new diarizer, initialised with `models`.
        std::function<std::shared_ptr<corvandeli::Diarizer>(const Models& models)> makeDiarizer;
    };

    // The preset Sortformer configuration and timeline, models from the package's model cache
    // (downloaded when missing) with all compute units.
    [[nodiscard]] static Diarizers sortformerDiarizers();

    static constexpr double kDefaultBacklogLimitSeconds = 10.0;

    explicit LiveSpeakerDiarizationService(Diarizers diarizers = sortformerDiarizers(),
                                           double backlogLimitSeconds = kDefaultBacklogLimitSeconds);
    // Drops the queued audio and ends the worker after its running step.
    ~LiveSpeakerDiarizationService() override;
    LiveSpeakerDiarizationService(const LiveSpeakerDiarizationService&) = delete;
    LiveSpeakerDiarizationService& operator=(const LiveSpeakerDiarizationService&) = delete;

    void renameLabel(const std::string& oldLabel, const std::string& newLabel) override;
    [[nodiscard]] bool hasCachedModels() const override;
    // Throws DiarizationError (modelLoadFailed) when no models are cached and none load, and
    // platform::system::CancellationError when `stop` ended the load.
    void start(const std::string& labelPrefix, std::stop_token stop = {}) override;
    void addAudio(std::span<const float> samples, double sampleRate) override;
    // The missing seconds count as dropped audio does: later blocks keep their session time.
    void skipAudio(double seconds) override;
    [[nodiscard]] std::optional<std::string> speakerLabel(std::chrono::system_clock::time_point timestamp,
                                                          const std::optional<std::string>& previousLabel,
                                                          double windowSeconds,
                                                          const SessionAudioTimeline& audioTimeline) override;
    // Ends the session's diarizer (its queued audio is dropped, the rest finalized), resets the
    // session's labels and counters, then prepares the next session's diarizer unless
    // `preloadStop` is requested.
    void stop(std::stop_token preloadStop = {}) override;
    void preloadModels(std::stop_token stop = {}) override;

    // The dominant speaker in [startSeconds, endSeconds) of the session's system audio, counted
    // from its first block: finalized segments only, later seconds weigh more, and
    // `previousLabel` stays while its speaker scores within 30 % of the top.
    [[nodiscard]] std::optional<std::string>
    dominantSpeakerLabel(const std::optional<std::string>& previousLabel, double startSeconds,
                         double endSeconds);
    // The display label of a speaker key, handing out the next one when it has none.
    [[nodiscard]] std::string labelForSpeakerKey(const std::string& key);
    // When the session's first block was accepted: second 0 of the session's audio.
    [[nodiscard]] std::optional<std::chrono::system_clock::time_point> diarizeStartedWallClock() const;
    // Returns once every block queued before the call has been through the diarizer.
    void drain();

private:
    // A finalized segment in seconds of the session's audio.
    struct KeyedSegment {
        std::string key;
        float start = 0;
        float end = 0;
    };
    using Segments = std::vector<KeyedSegment>;

    struct Block {
        uint64_t session = 0;
        std::shared_ptr<corvandeli::Diarizer> diarizer;
        std::vector<float> samples;
        double sampleRate = 0;
        double startSeconds = 0; // in the session's audio
    };

    // Where the diarizer's audio continues after a gap of dropped or failed blocks.
    struct Run {
        double audioSeconds;
        double diarizerSeconds;
    };

    // The diarizer of a new session: the pending one, or one made from the models (loaded when
    // none are cached). Throws DiarizationError (modelLoadFailed), or CancellationError once
    // `stop` is requested while the models load.
    [[nodiscard]] std::shared_ptr<corvandeli::Diarizer> sessionDiarizer(const std::stop_token& stop);
    // Forgets the blocks held before a diarizer was ready; with lock_ held.
    void dropEarlyBlocks();
    void work(const std::stop_token& stop);
    void step(Block block);
    [[nodiscard]] Segments finalizedSegments(const corvandeli::DiarizerTimeline& timeline) const;
    [[nodiscard]] std::optional<Models> cachedModelsCopy();
    // labelForSpeakerKey with lock_ held.
    [[nodiscard]] std::string labelForSpeakerKeyLocked(const std::string& key);

    const Diarizers diarizers_;
    const double backlogLimitSeconds_;

    mutable std::mutex lock_; // guards every field below up to the worker's own
    std::shared_ptr<corvandeli::Diarizer> diarizer_;
    std::optional<Models> cachedModels_;
    std::shared_ptr<corvandeli::Diarizer> pendingDiarizer_;
    std::map<std::string, std::string> labelMap_;
    int64_t nextLabelIndex_ = 0;
    const std::array<const char*, 8> suffixes_ = {"A", "B", "C", "D", "E", "F", "G", "H"};
    std::string displayPrefix_ = "相手";
    int64_t addAudioCallCount_ = 0;
    std::optional<std::chrono::system_clock::time_point> diarizeStartedWallClock_;
    int64_t dominantQueryCount_ = 0;
    // Counts starts and stops; blocks and published segments of an earlier session are ignored.
    uint64_t session_ = 0;
    double audioSeconds_ = 0; // of the session's audio handed to addAudio
    int64_t droppedBehindCount_ = 0;
    std::shared_ptr<const Segments> segments_ = std::make_shared<const Segments>();
    std::deque<Block> backlog_;
    // Blocks that came before the session's diarizer, in seconds from the first of them.
    std::deque<Block> early_;
    double earlyHeldSeconds_ = 0; // in early_
    double earlySeconds_ = 0;     // since the first, dropped ones included
    std::optional<std::chrono::system_clock::time_point> earlyStartedWallClock_;
    int64_t earlyDropped_ = 0;
    double backlogSeconds_ = 0;
    bool stepRunning_ = false;
    std::condition_variable_any workQueued_;
    std::condition_variable stepDone_;

    // The worker's own: the session whose audio it feeds and how that audio lines up.
    uint64_t workerSession_ = 0;
    std::vector<Run> runs_;
    double fedSeconds_ = 0;
    double expectedSeconds_ = 0;
    RepeatedLogLine stepErrors_;
    // The speakers and finalized segments the last "addAudio" line reported.
    std::optional<std::pair<int64_t, int64_t>> loggedTimelineState_;

    std::jthread worker_; // last: starts after every field above exists, ends first
};

} // namespace sorabeni
