#pragma once

// The services that AppState owns and how it makes them. The services not built yet are
// interfaces here, with the operations the session core uses of them so far; the others are the
// real classes of app/services and app/transcripts. The tests' do-nothing stand-ins are in
// testing/FakeSessionServices.hpp.

#include "app/core/SessionTypes.hpp"
#include "app/services/CloudTranscriptionEngine.hpp"
#include "app/services/SummaryService.hpp"
#include "app/services/TextCorrector.hpp"
#include "app/session/SessionAudioTimeline.hpp"
#include "app/session/TranscriptionEngine.hpp"
#include "app/transcripts/RecordingStorage.hpp"
#include "app/transcripts/TranscriptDocument.hpp"
#include "app/transcripts/TranscriptFileQueues.hpp"
#include "app/transcripts/TranscriptWriter.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace sorabeni {

// System-audio and microphone capture into 5-second 16 kHz chunks.
class AudioCaptureManager {
public:
    using ChunkHandler = std::function<void(std::vector<float> samples, AudioSource source,
                                            std::chrono::system_clock::time_point timestamp)>;
    using RawHandler = std::function<void(const std::vector<float>& samples, AudioSource source)>;
    // Called at most once per start, on a capture thread, when capture ends without a stop (the
    // sound server went away); it must not call start() or stop().
    using EndHandler = std::function<void(std::exception_ptr error)>;

    // What became of one source of a running capture while the other went on.
    struct SourceChange {
        AudioSource source = AudioSource::mic;
        // True: its device went away (or there was none) and capture waits for one. False: it
        // records again, after `missingSeconds` without a device.
        bool lost = true;
        double missingSeconds = 0;
        bool operator==(const SourceChange&) const = default;
    };
    // Called on a capture thread, before the returning source's first block reaches the raw
    // handler; it must return at once and must not call start() or stop().
    using SourceHandler = std::function<void(const SourceChange& change)>;

    virtual ~AudioCaptureManager() = default;
    virtual void setMicEnabled(bool enabled) = 0;
    virtual void setSelectedMicDeviceUID(std::string uid) = 0;
    // The source handler of the captures started after this call; none by default.
    virtual void setSourceHandler(SourceHandler /*handler*/) {}
    // Blocks until both sources run; throws when capture cannot start, with nothing left running.
    virtual void start(ChunkHandler chunkHandler, RawHandler rawHandler, EndHandler endHandler) = 0;
    // No handler runs after it returns.
    virtual void stop() = 0;
    // Stops handing out audio until the next start(); no handler runs after it returns. A
    // capture that can keeps its streams open meanwhile, so that the start after it records from
    // its first moment (a new stream of the sound server may get its first audio only seconds
    // after it opened); by default it stops.
    virtual void pause() { stop(); }
};

// Live speaker labels. Every operation may be called from any thread.
class SpeakerDiarizationService {
public:
    class DiarizationError : public std::runtime_error {
    public:
        enum class Kind { modelLoadFailed };

        // "話者識別モデルのロードに失敗しました: " and `detail`.
        [[nodiscard]] static DiarizationError modelLoadFailed(const std::string& detail);

        [[nodiscard]] Kind kind() const noexcept { return kind_; }
        [[nodiscard]] std::string description() const { return what(); }

    private:
        DiarizationError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
        Kind kind_;
    };

    virtual ~SpeakerDiarizationService() = default;
    // Every diarizer speaker shown as `oldLabel` is shown as `newLabel` from now on. Any thread.
    virtual void renameLabel(const std::string& oldLabel, const std::string& newLabel) = 0;
    // Whether the diarization models are loaded (they stay for the life of the service). Any
    // thread.
    [[nodiscard]] virtual bool hasCachedModels() const = 0;
    // Makes a session's diarizer active and begins a new label mapping whose labels start with
    // `labelPrefix`. Blocks: call off the main thread. Throws when the models cannot be loaded;
    // once `stop` is requested a download or load under way ends soon with
    // platform::system::CancellationError, which is no failure.
    virtual void start(const std::string& labelPrefix, std::stop_token stop = {}) = 0;
    // A stretch of `seconds` of system audio that capture could not record (its device was gone)
    // before the next block: the audio after it keeps its time. Any thread; returns at once.
    virtual void skipAudio(double /*seconds*/) {}
    // Adds one block of system audio (one channel at `sampleRate` Hz); called on the capture
    // thread, returns at once. Blocks that arrive while no diarizer is active wait for the next
    // start(), within a bound; a stop or a failed start drops them.
    virtual void addAudio(std::span<const float> samples, double sampleRate) = 0;
    // The dominant speaker's label in the `windowSeconds` of system audio that end at
    // `timestamp`, or nullopt. `previousLabel` is the label of the latest system line, which the
    // answer prefers when close. The paused spans of `audioTimeline` hold no audio, so they do
    // not count towards the window.
    [[nodiscard]] virtual std::optional<std::string>
    speakerLabel(std::chrono::system_clock::time_point timestamp,
                 const std::optional<std::string>& previousLabel, double windowSeconds,
                 const SessionAudioTimeline& audioTimeline) = 0;
    // Ends the session's diarizer and prepares a fresh one (preloadModels with `preloadStop`).
    // Blocks: call off the main thread.
    virtual void stop(std::stop_token preloadStop = {}) = 0;
    // Loads the models ahead of the first session, so that hasCachedModels() answers whether they
    // are ready. Blocks: call off the main thread. Never fails; once `stop` is requested a download
    // or load under way ends soon, leaving no models, and none starts. Nothing to load by default.
    virtual void preloadModels(std::stop_token /*stop*/ = {}) {}
};

// Offline re-diarization of finished sessions. Callable from any thread.
class OfflineDiarizationService {
public:
    class DiarizationError : public std::runtime_error {
    public:
        enum class Kind { modelLoadFailed, processFailed };

        // "オフライン話者識別モデルのロードに失敗: " and `detail`.
        [[nodiscard]] static DiarizationError modelLoadFailed(const std::string& detail);
        // "オフライン話者識別の処理に失敗: " and `detail`.
        [[nodiscard]] static DiarizationError processFailed(const std::string& detail);

        [[nodiscard]] Kind kind() const noexcept { return kind_; }
        [[nodiscard]] std::string description() const { return what(); }

    private:
        DiarizationError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
        Kind kind_;
    };

    virtual ~OfflineDiarizationService() = default;
    // The speaker turns of the audio file, in seconds from its start. Blocks: call off the main
    // thread. Throws when the models or the file cannot be used, and
    // platform::system::CancellationError soon after `stop` is requested (the program ends).
    [[nodiscard]] virtual std::vector<DiarizationSegment> diarize(const std::filesystem::path& audioFile,
                                                                  std::stop_token stop = {}) = 0;
    // Prepares the models ahead of the first finished session. Blocks: call off the main thread.
    // Never fails; once `stop` is requested a download or load under way ends soon, leaving the
    // service unprepared. Nothing to prepare by default.
    virtual void preload(std::stop_token /*stop*/ = {}) {}
};

// How AppState makes its services, called in field order: the capture manager and the
// recognition engine on first use, the others at construction. The three transcript functions
// must not touch AppState: `rewriteTranscriptAfterRename` queues the rewrite of the saved
// transcript after a rename and returns at once (called on the main thread); on the thread pool,
// `writeTranscriptSummary` sets the front-matter summary of a finished transcript, and
// `rewriteTranscript` lets `change` edit the document of a transcript, with the lines still
// waiting for the disk after the file's, and writes it back when it returns true (returns how
// that ended: TranscriptFileQueues::rewriteWithHeldLines).
struct AppStateServices {
    std::function<std::unique_ptr<AudioCaptureManager>()> makeAudioCapturer;
    std::function<std::unique_ptr<TranscriptionEngine>()> makeTranscriptionEngine;
    std::function<std::unique_ptr<CloudTranscriptionEngine>()> makeCloudEngine;
    std::function<std::unique_ptr<TextCorrector>()> makeTextCorrector;
    std::function<std::unique_ptr<TranscriptWriter>()> makeTranscriptWriter;
    std::function<std::unique_ptr<RecordingStorage>()> makeRecordingStorage;
    std::function<std::unique_ptr<SummaryService>()> makeSummaryService;
    std::function<std::unique_ptr<SpeakerDiarizationService>()> makeSpeakerDiarizationService;
    std::function<std::unique_ptr<OfflineDiarizationService>()> makeOfflineDiarizationService;
    std::function<void(const TranscriptRenameRewrite&)> rewriteTranscriptAfterRename;
    std::function<void(const std::string& summary, const std::filesystem::path& path)> writeTranscriptSummary;
    std::function<TranscriptFileQueues::RewriteOutcome(
        const std::filesystem::path& path, const std::function<bool(TranscriptDocument&)>& change)>
        rewriteTranscript;
    // Hands the transcripts' write queues the handler of the rewrites they keep after the disk
    // refused them (TranscriptFileQueues::setKeptRewritesHandler); may be empty.
    std::function<void(TranscriptFileQueues::KeptRewritesHandler)> watchKeptTranscriptRewrites;
    // Told each step of the writes that put the lines transcribed from a recording into its
    // transcript ("marked": the record says what the rewrite puts in, right before it lands;
    // "rewritten": it landed; "recorded": the record is settled), on the thread that made it; may
    // be empty. Tests stop the program there.
    std::function<void(std::string_view step)> fillingStep{};
    // The wall clock a meeting's times are read from: its start, its pauses and resumes, its stop,
    // when system audio arrived. Empty: the system's. A test driver, which hands on five seconds
    // of audio at once, keeps the meeting's time with its own. Called from any thread.
    std::function<std::chrono::system_clock::time_point()> clock{};
};

} // namespace sorabeni
