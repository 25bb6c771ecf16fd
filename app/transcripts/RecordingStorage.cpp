#include "app/transcripts/RecordingStorage.hpp"

#include "app/transcripts/UntranscribedAudio.hpp"
#include "platform/audio/AacFileWriter.hpp"
#include "platform/audio/AudioFile.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/SystemLog.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>
#include <vector>

using platform::audio::kSpeechSampleRate;

namespace sorabeni {

namespace fs = std::filesystem;
using platform::audio::AudioFile;

namespace {

const platform::audio::AudioFormat kRecordingFormat = platform::audio::floatAudioFormat(kSpeechSampleRate, 1);
constexpr int64_t kBitRate = 32'000;
constexpr int64_t kBlockFrames = 8192;
constexpr const char* kSessionFile = "session.json";
constexpr const char* kMetaFile = "meta.json";

const platform::system::SystemLog& storageLog() {
    static const platform::system::SystemLog log("com.sorabeni.app", "RecordingStorage");
    return log;
}

std::string kindText(RecordingStorage::StorageError::Kind kind) {
    switch (kind) {
    case RecordingStorage::StorageError::Kind::conversionFailed:
        return "conversionFailed";
    case RecordingStorage::StorageError::Kind::alreadyStarted:
        return "alreadyStarted";
    case RecordingStorage::StorageError::Kind::notStarted:
        return "notStarted";
    case RecordingStorage::StorageError::Kind::fileCreationFailed:
        return "fileCreationFailed";
    case RecordingStorage::StorageError::Kind::metaWriteFailed:
        return "metaWriteFailed";
    case RecordingStorage::StorageError::Kind::writeFailed:
        return "writeFailed";
    case RecordingStorage::StorageError::Kind::leftForRecovery:
        return "leftForRecovery";
    }
    return {};
}

// The channels whose AAC file is in the folder, as "meta.json" lists them.
std::vector<std::string> convertedChannels(const fs::path& folder) {
    std::vector<std::string> channels;
    std::error_code error;
    if (fs::exists(folder / "mic.m4a", error)) channels.emplace_back("mic");
    if (fs::exists(folder / "system.m4a", error)) channels.emplace_back("system");
    return channels;
}

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// A folder is finished when its "meta.json" is there and no later start waits for one: a second
// session of the same name (two starts in one minute) records beside the first one's meta, and
// its "session.json" marks it unfinished until its own meta replaces that one.
bool isFinishedFolder(const fs::path& folder) {
    std::error_code error;
    return fs::is_regular_file(folder / kMetaFile, error) && !fs::exists(folder / kSessionFile, error);
}

// Writes the folder's "meta.json", then drops its "session.json", which without a meta is all
// that is left of the start. The result carries the conversion messages `messages`, then the
// meta's: metaWriteFailed when it was not written, else conversionFailed with messages.
RecordingStorage::FinishResult finishFolder(const RecordingMeta& meta, const fs::path& folder,
                                            std::vector<std::string> messages) {
    using Kind = RecordingStorage::StorageError::Kind;
    Kind kind = Kind::conversionFailed;
    try {
        platform::system::writeFileAtomically(folder / kMetaFile, encodeRecordingMeta(meta));
        removeQuietly(folder / kSessionFile);
    } catch (const std::exception& error) {
        storageLog().error(std::string("[RecordingStorage] meta write error: ") + error.what());
        messages.push_back(std::string(kMetaFile) + ": " + error.what());
        kind = Kind::metaWriteFailed;
    }
    if (messages.empty()) return {.sessionDir = folder, .error = std::nullopt};
    std::string joined;
    for (const auto& message : messages) joined += (joined.empty() ? "" : "; ") + message;
    return {.sessionDir = folder, .error = RecordingStorage::StorageError(kind, joined)};
}

// Where a session ends, in seconds from its start, whichever way it ended: at `wallSeconds` (the
// meta's writing, or a cut-short session's last write), but never before its tracks
// (`trackSeconds` long) end on its clock, nor before a pause of it ends.
double sessionEnd(const std::vector<RecordingPause>& pauses, double wallSeconds, double trackSeconds) {
    double end = std::max(wallSeconds, sessionSecondsOfTrack(pauses, trackSeconds));
    for (const auto& pause : pauses) end = std::max(end, pause.end);
    return end;
}

// The times of a session cut short (a kill, a crash, a power cut), as its finish would have
// written them.
struct CutShortTimes {
    std::chrono::system_clock::time_point startedAt;
    double duration = 0; // seconds from startedAt to the end, paused time included
    std::vector<RecordingPause> pauses;
};

// Audio past a pause's start, less than this, is taken for the clocks' disagreement, not a resume.
constexpr double kResumeTolerance = 0.001;

// The one place that says where the pauses of a session cut short come from, and where it ends.
// - The pauses that ended are those its start record `started` noted and those the coverage
//   record noted (it holds each from its end; a start record of an earlier version notes none),
//   normalised: a note the disk refused to one of them is found in the other.
// - A pause the start record has under way ("pausedSince") and no record has ended: the tracks
//   (`trackSeconds` long) decide. When they hold audio past its start, it ended (a resume the
//   record never got: a kill before the note, or a rewrite the disk refused) where that audio
//   began, the last write (`ended`) less what they hold past the pause's start; else it lasts to
//   the end.
// - The session ends where sessionEnd says, from its last write: never before its tracks end on
//   its clock, nor before a pause ends; a pause under way at the kill ends there too, so that it
//   is in "pauses" as one under way at a finish is.
// - Without a start record it started as long before its last write as its tracks and pauses take.
CutShortTimes cutShortTimes(const fs::path& folder, const std::optional<RecordingStart>& started,
                            std::chrono::system_clock::time_point ended, double trackSeconds) {
    std::vector<RecordingPause> pauses;
    std::optional<double> pausedSince;
    if (started) {
        pauses = started->meta.pauses;
        pausedSince = started->pausedSince;
    }
    try {
        if (std::error_code error; fs::exists(folder / kTranscribedAudioFile, error)) {
            const auto covered =
                decodeTranscribedAudio(platform::system::readFile(folder / kTranscribedAudioFile)).pauses;
            pauses.insert(pauses.end(), covered.begin(), covered.end());
        }
    } catch (const std::exception& failure) {
        storageLog().error("[RecordingStorage] unreadable coverage record in " + folder.string() + ": " +
                           failure.what());
    }
    pauses = normalisedRecordingPauses(std::move(pauses));
    const auto startedAt =
        started ? started->meta.startedAt
                : std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                      ended - std::chrono::duration<double>(sessionEnd(pauses, 0, trackSeconds)));
    const double lastWrite = std::chrono::duration<double>(ended - startedAt).count();
    // The coverage record may hold the end the start record never got.
    const bool endNoted =
        pausedSince && std::any_of(pauses.begin(), pauses.end(), [&](const RecordingPause& p) {
            return p.start <= *pausedSince && *pausedSince < p.end;
        });
    bool underWay = false;
    if (pausedSince && !endNoted) {
        const double after = trackSeconds - recordingTrackSeconds(pauses, *pausedSince);
        if (after > kResumeTolerance) {
            pauses.push_back({.start = *pausedSince, .end = std::max(*pausedSince, lastWrite - after)});
            pauses = normalisedRecordingPauses(std::move(pauses));
        } else {
            underWay = true;
        }
    }
    const double end = std::max(sessionEnd(pauses, lastWrite, trackSeconds), pausedSince.value_or(0.0));
    if (underWay) {
        pauses.push_back({.start = *pausedSince, .end = end});
        pauses = normalisedRecordingPauses(std::move(pauses));
    }
    return {.startedAt = startedAt, .duration = end, .pauses = std::move(pauses)};
}

} // namespace

RecordingStorage::StorageError::StorageError(Kind kind, std::string message)
    : std::runtime_error("The operation couldn’t be completed. (RecordingStorage.StorageError." +
                         kindText(kind) + (message.empty() ? std::string() : ": " + message) + ")"),
      kind_(kind), message_(std::move(message)) {}

// One source's float file and what the disk has refused of it.
struct RecordingStorage::Track {
    std::optional<AudioFile> file;
    int64_t frameCount = 0; // written, silence included
    // Frames dropped beyond the memory bound, not yet made up with silence: the audio after them
    // stays at its time in the track, which replay and the offline speaker labels go by.
    int64_t gap = 0;
    // Samples the disk refused, in order, from `heldStart` on; written before the next block.
    std::vector<float> held;
    std::size_t heldStart = 0;
    int64_t droppedFrames = 0; // held audio dropped beyond the bound, silence in its place

    [[nodiscard]] int64_t heldFrames() const { return std::ssize(held) - static_cast<int64_t>(heldStart); }

    // Writes the gap's silence, then the held audio, in blocks; stops at the first block the disk
    // refuses (a write that fails adds no frame), keeping the rest. Throws what the file throws.
    void drain() {
        if (!file) return;
        static const std::vector<float> silence(static_cast<std::size_t>(kBlockFrames), 0.0F);
        while (gap > 0) {
            const int64_t n = std::min<int64_t>(gap, kBlockFrames);
            file->write(std::span(silence).first(static_cast<std::size_t>(n)));
            gap -= n;
            frameCount += n;
        }
        const auto compact = [this] {
            held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(heldStart));
            heldStart = 0;
        };
        try {
            while (heldFrames() > 0) {
                const int64_t n = std::min<int64_t>(heldFrames(), kBlockFrames);
                file->write(std::span(held).subspan(heldStart, static_cast<std::size_t>(n)));
                heldStart += static_cast<std::size_t>(n);
                frameCount += n;
            }
        } catch (...) {
            compact();
            throw;
        }
        held.clear();
        heldStart = 0;
    }

    // Past the bound, the oldest held audio becomes gap.
    void bound() {
        const int64_t excess = heldFrames() - kMaxHeldFrames;
        if (excess <= 0) return;
        held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(heldStart) + excess);
        heldStart = 0;
        gap += excess;
        droppedFrames += excess;
    }

    // What is missing from the track when it closes now: the dropped audio and what is held.
    [[nodiscard]] int64_t lostFrames() const { return droppedFrames + heldFrames(); }

    // Where the next block goes in the track: what is written, the silence owed and what is held.
    [[nodiscard]] int64_t position() const { return frameCount + gap + heldFrames(); }

    // Silence up to `target`, so that the next block lands at that frame.
    void padTo(int64_t target) {
        const int64_t missing = target - position();
        if (missing <= 0) return;
        if (heldFrames() > 0) {
            // After the held audio, not before it.
            held.insert(held.end(), static_cast<std::size_t>(missing), 0.0F);
            bound();
        } else {
            gap += missing;
        }
    }

    bool hasAudio = false;      // a block of the session reached it
    bool receivedInRun = false; // a block of the current capture run reached it
};

struct RecordingStorage::Session {
    std::string sessionId;
    fs::path sessionDir;
    std::chrono::system_clock::time_point startedAt;
    std::optional<std::string> transcriptPath;
    // As noted while the session runs, then as given by the finish.
    std::vector<RecordingPause> pauses;
    std::optional<double> pausedSince;

    // What "session.json" holds.
    [[nodiscard]] RecordingStart startRecord() const {
        return {.meta = {.sessionId = sessionId,
                         .startedAt = startedAt,
                         .duration = 0,
                         .channels = {},
                         .sampleRate = kSpeechSampleRate,
                         .transcriptPath = transcriptPath,
                         .pauses = pauses},
                .pausedSince = pausedSince};
    }
    // Writes "session.json" again; a write the disk refuses is logged, and the recovery then goes
    // by the record as it stood.
    void rewriteStartRecord() const {
        try {
            platform::system::writeFileAtomically(sessionDir / kSessionFile,
                                                  encodeRecordingStart(startRecord()));
        } catch (const std::exception& error) {
            storageLog().error(std::string("[RecordingStorage] session write error: ") + error.what());
        }
    }
    Track mic;
    Track system;
    bool writeFailed = false;
    // The frame at which the current capture run began: the end of the longer track then.
    int64_t runStart = 0;
};

fs::path RecordingStorage::applicationSupportRoot() {
    return platform::system::standardFolder(platform::system::StandardFolder::applicationSupport) /
           "Sorabeni" / "recordings";
}

fs::path RecordingStorage::defaultRootDirectory() {
    const auto support =
        platform::system::standardFolder(platform::system::StandardFolder::applicationSupport);
    std::error_code error;
    fs::create_directories(support, error);
    if (!error && fs::is_directory(support, error)) return applicationSupportRoot();
    return platform::system::standardFolder(platform::system::StandardFolder::temporary) /
           "SorabeniFallback" / "Sorabeni" / "recordings";
}

RecordingStorage::RecordingStorage(std::optional<fs::path> rootDirectory)
    : rootDirectory_(rootDirectory ? std::move(*rootDirectory) : defaultRootDirectory()) {}

RecordingStorage::~RecordingStorage() = default;

void RecordingStorage::startSession(const std::string& sessionId,
                                    std::chrono::system_clock::time_point startedAt,
                                    std::optional<std::string> transcriptPath) {
    queue_.sync([&] {
        if (session_) throw StorageError(StorageError::Kind::alreadyStarted);
        const fs::path folder = rootDirectory_ / sessionId;
        bool finishing = false;
        {
            std::scoped_lock lock(finishingMutex_);
            finishing = finishing_.contains(folder);
        }
        // The finish of an earlier session of this name still reads its float files.
        if (finishing) finishQueue_.sync([] {});
        std::error_code error;
        fs::create_directories(folder, error);
        if (error) throw platform::system::FileError("create folder", folder, error);
        // Float files an earlier session of this name left unconverted (a kill, a conversion
        // that failed) hold audio of no finished recording: they are converted first, or kept.
        if (fs::exists(folder / "mic.caf", error) || fs::exists(folder / "system.caf", error))
            finishQueue_.sync([&folder] { keepEarlierFloatFiles(folder); });
        auto session = std::make_unique<Session>();
        session->mic.file.emplace(AudioFile::createFloatCaf(folder / "mic.caf", kRecordingFormat));
        session->system.file.emplace(AudioFile::createFloatCaf(folder / "system.caf", kRecordingFormat));
        session->sessionId = sessionId;
        session->sessionDir = folder;
        session->startedAt = startedAt;
        session->transcriptPath = std::move(transcriptPath);
        platform::system::writeFileAtomically(folder / kSessionFile,
                                              encodeRecordingStart(session->startRecord()));
        session_ = std::move(session);
        storageLog().info("[RecordingStorage] start session=" + sessionId + " dir=" + folder.string());
    });
}

void RecordingStorage::appendSamples(std::span<const float> samples, AudioSource source) {
    if (samples.empty()) return;
    queue_.async([this, block = std::vector<float>(samples.begin(), samples.end()), source] {
        if (!session_) return;
        Track& track = source == AudioSource::system ? session_->system : session_->mic;
        Track& other = source == AudioSource::system ? session_->mic : session_->system;
        if (!track.file) return;
        // The two sources of a capture run start and stop moments apart: each source's first
        // block of a run goes where the run began, or where the other source already is less
        // this block (it was recorded while those frames were), so both tracks keep one clock.
        if (!track.receivedInRun) {
            int64_t target = session_->runStart;
            if (other.receivedInRun) target = std::max(target, other.position() - std::ssize(block));
            track.padTo(target);
            track.receivedInRun = true;
        }
        track.hasAudio = true;
        track.held.insert(track.held.end(), block.begin(), block.end());
        try {
            track.drain();
        } catch (const std::exception& error) {
            track.bound();
            if (!session_->writeFailed) {
                storageLog().error(std::string("[RecordingStorage] write error: ") + error.what());
                if (writeFailureHandler_) writeFailureHandler_(true);
            }
            session_->writeFailed = true;
            return;
        }
        // The other track may still hold audio the disk refused; it goes out with that source's
        // next block.
        if (other.heldFrames() == 0 && other.gap == 0) noteWritesResumed();
    });
}

void RecordingStorage::noteWritesResumed() {
    if (!session_ || !session_->writeFailed) return;
    session_->writeFailed = false;
    storageLog().info("[RecordingStorage] writes resumed");
    if (writeFailureHandler_) writeFailureHandler_(false);
}

void RecordingStorage::beginCaptureRun() {
    queue_.async([this] {
        if (!session_) return;
        session_->runStart = std::max(session_->mic.position(), session_->system.position());
        session_->mic.receivedInRun = false;
        session_->system.receivedInRun = false;
    });
}

void RecordingStorage::resumeSource(AudioSource source, int64_t missingFrames) {
    if (missingFrames < 1) return;
    queue_.async([this, source, missingFrames] {
        if (!session_) return;
        Track& track = source == AudioSource::system ? session_->system : session_->mic;
        if (!track.file || !track.receivedInRun) return;
        track.padTo(track.position() + missingFrames);
    });
}

void RecordingStorage::tellTrackEnd(std::string sessionId, AudioSource source,
                                    std::function<void(int64_t frames)> told) {
    queue_.async([this, sessionId = std::move(sessionId), source, told = std::move(told)] {
        if (!session_ || session_->sessionId != sessionId) return;
        told((source == AudioSource::system ? session_->system : session_->mic).position());
    });
}

void RecordingStorage::waitForQueuedWork() {
    queue_.sync([] {});
}

void RecordingStorage::notePauses(std::vector<RecordingPause> pauses, std::optional<double> pausedSince) {
    queue_.async([this, pauses = std::move(pauses), pausedSince] {
        if (!session_) return;
        session_->pauses = pauses;
        session_->pausedSince = pausedSince;
        session_->rewriteStartRecord();
    });
}

void RecordingStorage::alignTrackEnds(Session& session) {
    int64_t end = 0;
    for (const Track* track : {&session.mic, &session.system})
        if (track->hasAudio) end = std::max(end, track->position());
    for (Track* track : {&session.mic, &session.system})
        if (track->hasAudio) track->padTo(end);
}

void RecordingStorage::convertToAAC(const fs::path& source, const fs::path& destination,
                                    const std::atomic<bool>* leave) {
    removeQuietly(destination);
    try {
        auto input = AudioFile::openForReading(source);
        const auto format = input.processingFormat();
        auto output = platform::audio::AacFileWriter::create(destination, format, kBitRate);
        const int64_t channels = format.channelsPerFrame;
        std::vector<float> buffer(static_cast<std::size_t>(kBlockFrames * channels));
        int64_t remaining = input.lengthFrames();
        while (remaining > 0) {
            if (leave != nullptr && leave->load()) throw StorageError(StorageError::Kind::leftForRecovery);
            const int64_t want = std::min(remaining, kBlockFrames);
            const int64_t got =
                input.read(std::span(buffer).first(static_cast<std::size_t>(want * channels)));
            if (got == 0) break;
            output.write(std::span(buffer).first(static_cast<std::size_t>(got * channels)));
            remaining -= got;
        }
        output.finish();
    } catch (...) {
        // A partial file would pass for a recording.
        removeQuietly(destination);
        throw;
    }
}

void RecordingStorage::finishSession(Completion completion, std::vector<RecordingPause> pauses) {
    queue_.async([this, completion = std::move(completion), pauses = std::move(pauses)] {
        if (!session_) {
            if (completion)
                completion({.sessionDir = {}, .error = StorageError(StorageError::Kind::notStarted)});
            return;
        }
        // The source that stopped first ends in silence as long as the other one recorded on.
        alignTrackEnds(*session_);
        // The disk may take what it refused before; closing completes the float files' headers
        // before they are read back.
        const auto close = [](Track& track) {
            try {
                track.drain();
            } catch (const std::exception& error) {
                storageLog().error(std::string("[RecordingStorage] write error: ") + error.what());
            }
            try {
                if (track.file) track.file->close();
            } catch (const std::exception& error) {
                storageLog().error(std::string("[RecordingStorage] write error: ") + error.what());
            }
            track.file.reset();
        };
        close(session_->mic);
        close(session_->system);
        // Nothing more is written: the condition ends, and what is still missing is reported with
        // the finish.
        if (std::exchange(session_->writeFailed, false) && writeFailureHandler_) writeFailureHandler_(false);
        // A finish cut short leaves them to the one at the next start, which then writes what this
        // one would have.
        if (session_->pauses != pauses || session_->pausedSince) {
            session_->pauses = pauses;
            session_->pausedSince.reset();
            session_->rewriteStartRecord();
        }
        const std::shared_ptr<Session> finished = std::move(session_);
        {
            std::scoped_lock lock(finishingMutex_);
            finishing_.insert(finished->sessionDir);
        }

        // The conversions take long after a long meeting: the next session must not wait for them
        // to start and record.
        finishQueue_.async([this, session = finished, completion] {
            const auto release = [&] {
                std::scoped_lock lock(finishingMutex_);
                finishing_.erase(session->sessionDir);
            };
            const auto leave = [&] {
                storageLog().info("[RecordingStorage] finish left for the next start: " +
                                  session->sessionDir.string());
                release();
                if (completion)
                    completion({.sessionDir = session->sessionDir,
                                .error = StorageError(StorageError::Kind::leftForRecovery)});
            };
            if (leavingFinishes_) {
                leave();
                return;
            }
            const std::vector<std::string> messages = convertFloatFiles(
                session->sessionDir, session->mic.frameCount, session->system.frameCount, &leavingFinishes_);
            if (leavingFinishes_) {
                leave();
                return;
            }
            const int64_t lostMic = session->mic.lostFrames();
            const int64_t lostSystem = session->system.lostFrames();
            const auto now = std::chrono::system_clock::now();
            const int64_t lengthFrames = std::max(session->mic.frameCount, session->system.frameCount);
            FinishResult result = finishFolder(
                {.sessionId = session->sessionId,
                 .startedAt = session->startedAt,
                 .duration = sessionEnd(session->pauses,
                                        std::chrono::duration<double>(now - session->startedAt).count(),
                                        static_cast<double>(lengthFrames) / kSpeechSampleRate),
                 .channels = convertedChannels(session->sessionDir),
                 .sampleRate = kSpeechSampleRate,
                 .transcriptPath = session->transcriptPath,
                 .pauses = session->pauses},
                session->sessionDir, messages);
            if (!result.error && (lostMic > 0 || lostSystem > 0)) {
                std::string lost;
                for (const auto& [name, frames] :
                     {std::pair{"mic", lostMic}, std::pair{"system", lostSystem}}) {
                    if (frames < 1) continue;
                    char seconds[32];
                    std::snprintf(seconds, sizeof seconds, "%.1f",
                                  static_cast<double>(frames) / kSpeechSampleRate);
                    lost += (lost.empty() ? "" : "; ") + std::string(name) + ": " + seconds + " s not saved";
                }
                storageLog().error("[RecordingStorage] audio lost to write errors: " + lost);
                result.error = StorageError(StorageError::Kind::writeFailed, lost);
            }
            result.lostMicFrames = lostMic;
            result.lostSystemFrames = lostSystem;
            result.lengthFrames = lengthFrames;
            release();
            if (completion) completion(result);
        });
    });
}

std::vector<std::string> RecordingStorage::convertFloatFiles(const fs::path& folder, int64_t micFrames,
                                                             int64_t systemFrames,
                                                             const std::atomic<bool>* leave) {
    std::vector<std::string> messages;
    const auto convert = [&](const char* name, int64_t frames) {
        const fs::path caf = folder / (std::string(name) + ".caf");
        if (frames < 0) return; // a file that could not be read stays for a later look
        if (frames < 1) {
            removeQuietly(caf);
            return;
        }
        try {
            convertToAAC(caf, folder / (std::string(name) + ".m4a"), leave);
            removeQuietly(caf);
        } catch (const StorageError& error) {
            // Left whole for the next start.
            if (error.kind() != StorageError::Kind::leftForRecovery)
                messages.push_back(std::string(name) + ": " + error.what());
        } catch (const std::exception& error) {
            messages.push_back(std::string(name) + ": " + error.what());
        }
    };
    convert("mic", micFrames);
    convert("system", systemFrames);
    return messages;
}

void RecordingStorage::keepEarlierFloatFiles(const fs::path& folder) {
    for (const std::string name : {"mic", "system"}) {
        const fs::path caf = folder / (name + ".caf");
        std::error_code error;
        if (!fs::exists(caf, error)) continue;
        int64_t frames = -1;
        try {
            frames = AudioFile::repairFloatCafLength(caf);
        } catch (const std::exception& failure) {
            storageLog().error("[RecordingStorage] unreadable float file " + caf.string() + ": " +
                               failure.what());
        }
        if (frames == 0) {
            removeQuietly(caf);
            continue;
        }
        const fs::path m4a = folder / (name + ".m4a");
        // A track already converted there is a finished recording, never replaced.
        if (frames > 0 && !fs::exists(m4a, error)) {
            try {
                convertToAAC(caf, m4a);
                removeQuietly(caf);
                storageLog().info("[RecordingStorage] converted earlier float file " + caf.string());
                continue;
            } catch (const std::exception& failure) {
                storageLog().error("[RecordingStorage] conversion error " + caf.string() + ": " +
                                   failure.what());
            }
        }
        for (int64_t n = 1;; ++n) {
            const fs::path aside = folder / (name + "." + std::to_string(n) + ".caf");
            if (fs::exists(aside, error)) continue;
            fs::rename(caf, aside, error);
            storageLog().info("[RecordingStorage] kept earlier float file as " + aside.string());
            break;
        }
    }
}

void RecordingStorage::setWriteFailureHandler(std::function<void(bool failing)> handler) {
    queue_.sync([&] { writeFailureHandler_ = std::move(handler); });
}

std::vector<RecordingStorage::FinishResult> RecordingStorage::recoverUnfinishedSessions() {
    // The folders are chosen on the main queue, which knows the running session, and finished on
    // the finish queue: converting an hour left by a crash takes many seconds, and a start
    // pressed meanwhile must not wait for it to record.
    const std::vector<fs::path> folders = queue_.sync([this] {
        std::vector<fs::path> candidates;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(rootDirectory_, error)) {
            const fs::path folder = entry.path();
            // Something else in the way of "meta.json" leaves the folder unfinished too.
            if (!entry.is_directory(error) || isFinishedFolder(folder)) continue;
            if (session_ && session_->sessionDir == folder) continue;
            candidates.push_back(folder);
        }
        // Marked all at once, so a scan that fails part-way marks nothing.
        std::vector<fs::path> chosen;
        chosen.reserve(candidates.size());
        const std::scoped_lock lock(finishingMutex_);
        for (auto& folder : candidates)
            if (!finishing_.contains(folder)) chosen.push_back(std::move(folder)); // else being finished
        finishing_.insert(chosen.begin(), chosen.end());
        return chosen;
    });
    // Whatever happens, the folders are no longer being finished once this returns.
    struct Release {
        RecordingStorage& storage;
        const std::vector<fs::path>& folders;
        ~Release() {
            const std::scoped_lock lock(storage.finishingMutex_);
            for (const auto& folder : folders) storage.finishing_.erase(folder);
        }
    } release{*this, folders};
    return finishQueue_.sync([this, &folders] {
        std::vector<FinishResult> results;
        for (const auto& folder : folders) {
            // The program ends: what is left stays as it is for the next start.
            if (leavingFinishes_) break;
            if (auto result = recoverFolder(folder, &leavingFinishes_)) results.push_back(std::move(*result));
        }
        return results;
    });
}

std::optional<RecordingStorage::FinishResult>
RecordingStorage::recoverFolder(const fs::path& folder, const std::atomic<bool>* leave) {
    std::error_code error;
    // A finish that ended between the choice and now has written it.
    if (isFinishedFolder(folder)) return std::nullopt;
    const fs::path mic = folder / "mic.caf";
    const fs::path system = folder / "system.caf";
    const bool hasMic = fs::exists(mic, error);
    const bool hasSystem = fs::exists(system, error);
    std::optional<RecordingStart> started;
    try {
        started = decodeRecordingStart(platform::system::readFile(folder / kSessionFile));
    } catch (const std::exception&) {
        started.reset(); // a folder of an older version: the times come from the audio
    }
    // A finish stopped between its meta and the removal of "session.json": the meta is this
    // start's, and nothing is left to convert.
    if (started && !hasMic && !hasSystem && fs::is_regular_file(folder / kMetaFile, error)) {
        try {
            const auto written = decodeRecordingMeta(platform::system::readFile(folder / kMetaFile));
            if (written.sessionId == started->meta.sessionId &&
                written.startedAt == started->meta.startedAt) {
                removeQuietly(folder / kSessionFile);
                return std::nullopt;
            }
        } catch (const std::exception&) {
            // An unreadable meta is replaced below.
        }
    }
    // Without float files, only a finish that stopped before its meta left converted
    // files and the start's record.
    const bool hasFloatFiles = hasMic || hasSystem;
    if (!hasFloatFiles && (!started || convertedChannels(folder).empty())) return std::nullopt;

    // The last write is the nearest to the moment the session ended; of converted files,
    // to the moment the finish would have written its meta. Taken before the repair, which
    // writes to the float files.
    std::optional<fs::file_time_type> lastWrite;
    for (const auto& file :
         hasFloatFiles ? std::array{mic, system} : std::array{folder / "mic.m4a", folder / "system.m4a"}) {
        const auto time = fs::last_write_time(file, error);
        if (!error && (!lastWrite || time > *lastWrite)) lastWrite = time;
    }

    std::vector<std::string> messages;
    const auto repair = [&](const char* name, const fs::path& caf, bool present) -> int64_t {
        if (!present) return 0;
        try {
            std::error_code timeError;
            const auto written = fs::last_write_time(caf, timeError);
            const int64_t frames = platform::audio::AudioFile::repairFloatCafLength(caf);
            // A recovery left to a later start must find the time of the last write again.
            if (!timeError) fs::last_write_time(caf, written, timeError);
            return frames;
        } catch (const std::exception& failure) {
            messages.push_back(std::string(name) + ": " + failure.what());
            return -1; // kept as it is
        }
    };
    const int64_t micFrames = repair("mic", mic, hasMic);
    const int64_t systemFrames = repair("system", system, hasSystem);
    const double seconds = static_cast<double>(std::max(micFrames, systemFrames)) / kSpeechSampleRate;
    const auto ended = lastWrite ? std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                                       fs::file_time_type::clock::to_sys(*lastWrite))
                                 : std::chrono::system_clock::now();
    const CutShortTimes times = cutShortTimes(folder, started, ended, seconds);

    for (auto& message : convertFloatFiles(folder, micFrames, systemFrames, leave))
        messages.push_back(std::move(message));
    // Stopped by the program's end: no meta, so that the next start converts what is left.
    if (leave != nullptr && leave->load()) {
        storageLog().info("[RecordingStorage] recovery left for the next start: " + folder.string());
        return std::nullopt;
    }
    FinishResult result =
        finishFolder({.sessionId = started ? started->meta.sessionId : folder.filename().string(),
                      .startedAt = times.startedAt,
                      .duration = times.duration,
                      .channels = convertedChannels(folder),
                      .sampleRate = kSpeechSampleRate,
                      .transcriptPath = started ? started->meta.transcriptPath : std::nullopt,
                      .pauses = times.pauses},
                     folder, std::move(messages));
    result.lengthFrames = std::max<int64_t>({0, micFrames, systemFrames});
    if (!result.error || result.error->kind() != StorageError::Kind::metaWriteFailed)
        storageLog().info("[RecordingStorage] recovered session dir=" + folder.string());
    return result;
}

} // namespace sorabeni
