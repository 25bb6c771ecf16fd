#pragma once

// The recording of a live session: every resampled block of each source is appended to a float
// CAF file ("mic.caf", "system.caf") in the session's folder; at the end each file that received
// audio becomes AAC ("mic.m4a", "system.m4a") and "meta.json" describes the session. Until the
// finish, "session.json" (RecordingStart) holds what the meta will need, the pauses as they begin
// and end included, so that a folder left by a crash can still be finished at the next start. All file work
// runs on one serial queue; appendSamples only queues, so capture threads never wait. The conversions and the
// meta of a finished session, and of those recovered at start-up, run on a second queue, so that the next
// session starts and records while they run.

#include "app/core/SessionTypes.hpp"
#include "app/transcripts/RecordingMeta.hpp"
#include "platform/system/SerialQueue.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace sorabeni {

class RecordingStorage {
public:
    class StorageError : public std::runtime_error {
    public:
        enum class Kind {
            conversionFailed,
            alreadyStarted,
            notStarted,
            fileCreationFailed,
            metaWriteFailed,
            writeFailed,
            leftForRecovery
        };
        // `message`: the collected conversion messages of conversionFailed; of metaWriteFailed,
        // the same followed by "meta.json: " and the write's error; of writeFailed, the audio the
        // disk refused ("mic: 16.0 s not saved"); empty otherwise.
        explicit StorageError(Kind kind, std::string message = {});
        [[nodiscard]] Kind kind() const noexcept { return kind_; }
        [[nodiscard]] const std::string& message() const noexcept { return message_; }
        [[nodiscard]] std::string description() const { return what(); }

    private:
        Kind kind_;
        std::string message_;
    };

    // The outcome of a finish: the session folder, and the error when the finish failed. The
    // frames of each source that the disk refused and that are missing from its track (silence
    // stands in for those before audio that was saved; those at the end are cut).
    struct FinishResult {
        std::filesystem::path sessionDir;
        std::optional<StorageError> error;
        int64_t lostMicFrames = 0;
        int64_t lostSystemFrames = 0;
        // The length of the longer track; 0 when none was readable.
        int64_t lengthFrames = 0;
    };
    using Completion = std::function<void(const FinishResult&)>;

    // "Sorabeni/recordings" in the Application Support folder, or in "SorabeniFallback" of the
    // temporary folder when Application Support cannot be made.
    [[nodiscard]] static std::filesystem::path defaultRootDirectory();
    // The same without the fallback: where finished recordings are looked for.
    [[nodiscard]] static std::filesystem::path applicationSupportRoot();

    // `rootDirectory` absent: defaultRootDirectory().
    explicit RecordingStorage(std::optional<std::filesystem::path> rootDirectory = {});
    // Runs what is queued (a pending finish still converts and writes its meta), then ends.
    ~RecordingStorage();
    RecordingStorage(const RecordingStorage&) = delete;
    RecordingStorage& operator=(const RecordingStorage&) = delete;

    [[nodiscard]] const std::filesystem::path& rootDirectory() const noexcept { return rootDirectory_; }

    // Creates the session folder and both float files, after the queued work (float files an
    // earlier session of this name left are converted first, or kept aside); throws
    // StorageError (alreadyStarted), platform::system::FileError or
    // platform::audio::AudioFileError. Never call it from a completion.
    void startSession(const std::string& sessionId, std::chrono::system_clock::time_point startedAt,
                      std::optional<std::string> transcriptPath);
    // One channel at 16 kHz. Queues the write and returns; empty blocks are ignored, blocks while
    // no session runs are dropped. Blocks the disk refuses are kept in memory, in order, and
    // written before the next block; beyond kMaxHeldFrames the oldest kept audio is dropped and
    // becomes silence once the disk takes writes again, so what follows keeps its time.
    // The two tracks keep one clock: within a capture run, a source's first block is placed
    // where the run began, or where the other source is by then less that block's length;
    // the gap before it is silence. Callable from any thread.
    void appendSamples(std::span<const float> samples, AudioSource source);
    // A new capture run of the session (a resume) begins after the blocks queued so far: both
    // tracks continue from the end of the longer one. startSession begins the first run.
    void beginCaptureRun();
    // The device of `source` was gone for `missingFrames` within the capture run and records
    // again: its next block goes that much after its last one, with silence between, so both
    // tracks keep one clock. A source without a block in this run yet is placed as any first
    // block of a run is. Callable from any thread.
    void resumeSource(AudioSource source, int64_t missingFrames);
    // Tells `told`, on the storage's queue, the frame at which the track of `source` ends once the
    // blocks queued so far are in it (those the disk holds back and the silence owed included);
    // not at all when the session open then is not `sessionId`. Callable from any thread.
    void tellTrackEnd(std::string sessionId, AudioSource source, std::function<void(int64_t frames)> told);
    // Waits until the running session's work queued so far (the blocks, the tells) is done. Never
    // call it from a completion.
    void waitForQueuedWork();
    // The session's pauses that ended so far and, while capture is paused, since when (seconds from
    // the session's start): "session.json" holds them from now on, after the blocks queued so far,
    // so that a session cut short is recovered with them. Nothing when no session runs. Callable
    // from any thread.
    void notePauses(std::vector<RecordingPause> pauses, std::optional<double> pausedSince);
    // Queues the finish: ends the track of audio that is shorter with silence to the other's
    // length, tries the held audio once more, closes the float files, keeps `pauses` (seconds from
    // the session's start; a pause under way at the stop among them, ended there) in
    // "session.json" in place of those noted, with no pause under way, converts the float files
    // that received audio, writes "meta.json" with the pauses and the session's end (its writing,
    // never before the tracks end on the session's clock nor before a pause ends), then calls
    // `completion` on one of the storage's queues:
    // notStarted when no session runs, leftForRecovery when the conversion was left to a later
    // start (leaveFinishesToRecovery), metaWriteFailed when "meta.json" could not be written
    // ("session.json" then stays, for recoverUnfinishedSessions), else conversionFailed
    // ("mic: ..."; "system: ...") when a conversion failed, else writeFailed when audio the disk
    // refused is missing from the tracks.
    void finishSession(Completion completion = {}, std::vector<RecordingPause> pauses = {});

    // For the end of the program, which must not wait for the conversion of a long meeting: from
    // now on a finish or a recovery converts nothing and writes no meta (a conversion under way
    // stops at its next block), so the folder is left as a kill leaves it, whole, for
    // recoverUnfinishedSessions at the next start. Callable from any thread.
    void leaveFinishesToRecovery() { leavingFinishes_ = true; }

    // Called on the storage's queue with true when the disk refuses a block of audio, and with
    // false once it has taken all the audio held back since (or the session's finish has ended
    // the writing): once each time the state changes.
    void setWriteFailureHandler(std::function<void(bool failing)> handler);

    // Finishes the session folders that a killed or crashed program left open (float files but
    // no "meta.json"), as finishSession would have: the float files are made readable up to
    // their last write and converted, "meta.json" is written (the session ends with that write,
    // with the pauses its "session.json" and coverage record noted; a pause under way ends where
    // the audio after it began when the tracks hold some, else there too). So are
    // folders whose finish converted its files but wrote no "meta.json" (a kill in between, a
    // refused write): their "session.json" gives the meta. Runs after the queued work and waits; the running
    // session's folder and those being finished are left alone, and a session started meanwhile records
    // without waiting for the conversions. Returns one result per folder, with the error as a
    // finish gives it (a float file that failed to convert stays; "session.json" stays without a
    // meta). Once leaveFinishesToRecovery is called it returns at the next block of a conversion:
    // the folders not finished by then stay as they were, for the next start, and have no result.
    // Never call it from a completion.
    std::vector<FinishResult> recoverUnfinishedSessions();

    // Converts a float file to AAC at 32,000 bit/s in MPEG-4, in blocks of 8192 frames. On
    // failure the partial destination is removed and the error thrown (StorageError,
    // platform::audio::AudioFileError); so it is, with leftForRecovery, once `leave` is set.
    static void convertToAAC(const std::filesystem::path& source, const std::filesystem::path& destination,
                             const std::atomic<bool>* leave = nullptr);

    // Audio of one source kept in memory while the disk refuses it (16 MiB of samples, about
    // four and a half minutes).
    static constexpr int64_t kMaxHeldFrames = 4 * 1024 * 1024;

private:
    struct Track;
    struct Session;

    // Pads the shorter of the tracks that hold audio to the longer one's length; on the queue.
    static void alignTrackEnds(Session& session);

    // Converts the float files of `folder` that hold audio (frames of 1 or more) and deletes them
    // once converted; deletes those without audio (0) and leaves those of -1 frames (unreadable).
    // Returns the conversion messages ("mic: ...").
    static std::vector<std::string> convertFloatFiles(const std::filesystem::path& folder, int64_t micFrames,
                                                      int64_t systemFrames,
                                                      const std::atomic<bool>* leave = nullptr);

    // Converts the float files an earlier session left in `folder` into tracks where none is there
    // yet; those that cannot be are renamed "mic.1.caf" ("system.2.caf"...), never deleted. Those
    // without audio are deleted. On the finish queue.
    static void keepEarlierFloatFiles(const std::filesystem::path& folder);

    // Finishes one folder a crash or a stopped finish left, if it is one; on the finish queue.
    // Nothing once `leave` is set: a conversion under way stops at its next block, and the folder
    // is left unfinished.
    static std::optional<FinishResult> recoverFolder(const std::filesystem::path& folder,
                                                     const std::atomic<bool>* leave);

    // Tells the write failure handler that the disk took all the audio held back; on the queue.
    void noteWritesResumed();

    std::function<void(bool failing)> writeFailureHandler_; // touched on the queue only
    std::atomic<bool> leavingFinishes_ = false;

    const std::filesystem::path rootDirectory_;
    std::unique_ptr<Session> session_; // touched on the queue only
    std::mutex finishingMutex_;
    std::set<std::filesystem::path> finishing_; // folders being finished; guarded by finishingMutex_
    // Converts and writes the metas of finished sessions; drained after queue_, which may still
    // hand it a finish.
    platform::system::SerialQueue finishQueue_{"com.sorabeni.app.recording-finish"};
    platform::system::SerialQueue queue_{"com.sorabeni.app.recording-storage"}; // last: drained first
};

} // namespace sorabeni
