// Audio left untranscribed: what a quit leaves of the stopped sessions' chunks, and its
// transcription from the recordings at a later start.

#include "app/session/AppState.hpp"

#include "app/core/AppLog.hpp"
#include "app/core/MainThread.hpp"
#include "app/core/Tasks.hpp"
#include "app/i18n/StringCatalogue.hpp"
#include "app/session/AppStateSupport.hpp"
#include "app/session/TranscriptCoverage.hpp"
#include "app/transcripts/TextSupport.hpp"
#include "app/transcripts/TranscriptWriter.hpp"
#include "platform/audio/AudioDecoder.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/system/DateFormatter.hpp"
#include "platform/system/Files.hpp"
#include "platform/text/Transforms.hpp"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

using platform::audio::kSpeechSampleRate;

namespace sorabeni {

namespace {

constexpr std::string_view kCategory = detail::kAppStateCategory;
using detail::languageCode;
// The chunks a stretch is cut into: those of a meeting.
constexpr int64_t kChunkFrames = 5 * kSpeechSampleRate;

// Thrown by a decoding's block handler past the stretch: the rest of the file is not needed.
struct StretchRead {};

// The samples of [`start`, `end`) seconds of the track at `path`; empty when the file is not there.
std::vector<float> readStretch(const std::filesystem::path& path, double start, double end) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return {};
    const auto first = static_cast<int64_t>(std::floor(start * kSpeechSampleRate));
    const auto last = static_cast<int64_t>(std::ceil(end * kSpeechSampleRate));
    std::vector<float> samples;
    int64_t position = 0;
    try {
        platform::audio::decodeAudioFile(path, kSpeechSampleRate, [&](std::span<const float> block, int64_t) {
            const int64_t blockEnd = position + std::ssize(block);
            const int64_t from = std::max(first, position);
            const int64_t to = std::min(last, blockEnd);
            if (from < to)
                samples.insert(samples.end(), block.begin() + (from - position),
                               block.begin() + (to - position));
            position = blockEnd;
            if (position >= last) throw StretchRead();
        });
    } catch (const StretchRead&) {
    }
    return samples;
}

// The folder's recording has its "meta.json" and no "session.json" of an unfinished one.
bool isFinishedRecording(const std::filesystem::path& folder) {
    std::error_code error;
    return std::filesystem::exists(folder / "meta.json", error) &&
           !std::filesystem::exists(folder / "session.json", error);
}

// The text of the line that names [`start`, `end`) seconds of the track of `source`.
std::string stretchText(AudioSource source, double start, double end) {
    return catalogueFormat("transcript.untranscribed",
                           {QString::fromStdString(displayName(source)),
                            QString::fromStdString(stretchTimeText(start)),
                            QString::fromStdString(stretchTimeText(std::ceil(end)))})
        .toStdString();
}

// "[HH:mm:ss] (<label>) <text>", as the writer writes a line, without its line break.
std::string namingLineText(std::chrono::system_clock::time_point at, const std::string& text) {
    return "[" + platform::system::DateFormatter("HH:mm:ss").string(at) + "] (" +
           qtTrId("transcript.untranscribedLabel").toStdString() + ") " + text;
}

const char* trackFile(AudioSource source) {
    return source == AudioSource::system ? "system.m4a" : "mic.m4a";
}

// The seconds of the track at `path`. Throws the decoding's errors, and
// platform::system::CancellationError once `stop` is requested: an hour's track takes seconds.
double trackLength(const std::filesystem::path& path, const std::stop_token& stop) {
    int64_t frames = 0;
    platform::audio::decodeAudioFile(path, kSpeechSampleRate, [&](std::span<const float> block, int64_t) {
        platform::system::throwIfCancelled(stop);
        frames += std::ssize(block);
    });
    return static_cast<double>(frames) / kSpeechSampleRate;
}

// A gap shorter than this holds no word: float seconds of one moment may differ by that much.
constexpr double kShortestGap = 0.01;

// The parts of [`from`, `to`) that none of `named` (the stretches of `source`, or of both tracks)
// covers.
std::vector<std::pair<double, double>>
uncovered(double from, double to, const std::vector<UntranscribedStretch>& named, AudioSource source) {
    std::vector<std::pair<double, double>> covered;
    for (const auto& stretch : named)
        if (!stretch.source || *stretch.source == source) covered.emplace_back(stretch.start, stretch.end);
    std::sort(covered.begin(), covered.end());
    std::vector<std::pair<double, double>> gaps;
    double at = from;
    for (const auto& [start, end] : covered) {
        if (start - at >= kShortestGap && start > at) gaps.emplace_back(at, std::min(start, to));
        at = std::max(at, end);
        if (at >= to) break;
    }
    if (to - at >= kShortestGap) gaps.emplace_back(at, to);
    std::erase_if(gaps, [](const auto& gap) { return gap.second - gap.first < kShortestGap; });
    return gaps;
}

// A line transcribed from the recording, with what puts it in time order.
struct FilledLine {
    std::chrono::system_clock::time_point at;
    int order = 0; // others before oneself at one time, as a meeting's chunks arrive
    TranscriptDocument::Line line;
};

// Puts the lines of each stretch (`lines`, per stretch) in place of the line that named it; the
// lines of stretches whose naming lines stand one after the other, nothing between them, go in as
// one run in time order, as a meeting's lines come. Stretches whose line a user removed go after
// the last line; notes below a naming line stay below the lines that replace it. Returns whether
// the document changed.
bool replaceStretchLines(TranscriptDocument& document, const std::vector<UntranscribedStretch>& stretches,
                         std::vector<std::vector<FilledLine>> lines) {
    constexpr auto kMissing = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> at(stretches.size(), kMissing);
    std::vector<bool> claimed(document.lines.size(), false);
    for (std::size_t index = 0; index < stretches.size(); ++index) {
        TranscriptDocument::Line named;
        if (!parseTranscriptLine(stretches[index].line, named)) continue;
        for (std::size_t line = 0; line < document.lines.size(); ++line) {
            const auto& candidate = document.lines[line];
            if (claimed[line] || candidate.timestamp != named.timestamp || candidate.label != named.label ||
                candidate.text != named.text)
                continue;
            claimed[line] = true;
            at[index] = line;
            break;
        }
    }
    const auto inTimeOrder = [](std::vector<FilledLine>& run) {
        std::stable_sort(run.begin(), run.end(), [](const FilledLine& a, const FilledLine& b) {
            return a.at != b.at ? a.at < b.at : a.order < b.order;
        });
        std::vector<TranscriptDocument::Line> ordered;
        for (auto& filled : run) ordered.push_back(std::move(filled.line));
        return ordered;
    };

    std::vector<std::size_t> found;
    std::vector<FilledLine> orphans;
    for (std::size_t index = 0; index < stretches.size(); ++index) {
        if (at[index] == kMissing) {
            for (auto& line : lines[index]) orphans.push_back(std::move(line));
        } else {
            found.push_back(index);
        }
    }
    std::sort(found.begin(), found.end(), [&](std::size_t a, std::size_t b) { return at[a] < at[b]; });
    // Runs of naming lines that stand together, last first, so that earlier positions hold.
    std::vector<std::vector<std::size_t>> runs;
    for (const std::size_t index : found) {
        if (!runs.empty()) {
            const std::size_t previous = at[runs.back().back()];
            if (at[index] == previous + 1 && document.lines[previous].following.empty()) {
                runs.back().push_back(index);
                continue;
            }
        }
        runs.push_back({index});
    }
    for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
        const std::size_t first = at[run->front()];
        const std::size_t last = at[run->back()];
        std::vector<FilledLine> merged;
        for (const std::size_t index : *run)
            for (auto& line : lines[index]) merged.push_back(std::move(line));
        std::vector<TranscriptDocument::Line> ordered = inTimeOrder(merged);
        std::string following = std::move(document.lines[last].following);
        document.lines.erase(document.lines.begin() + static_cast<std::ptrdiff_t>(first),
                             document.lines.begin() + static_cast<std::ptrdiff_t>(last) + 1);
        const auto count = std::ssize(ordered);
        document.lines.insert(document.lines.begin() + static_cast<std::ptrdiff_t>(first), ordered.begin(),
                              ordered.end());
        if (count > 0) {
            document.lines[first + static_cast<std::size_t>(count) - 1].following += following;
        } else if (first > 0) {
            document.lines[first - 1].following += following;
        } else {
            document.prelude += following;
        }
    }
    if (!orphans.empty()) {
        const auto ordered = inTimeOrder(orphans);
        document.lines.insert(document.lines.end(), ordered.begin(), ordered.end());
    }
    return !found.empty() || !orphans.empty();
}

} // namespace

void AppState::finishSessionsNow() {
    quittingNow_ = true;
    // Converting a long meeting's recording would keep the program running unseen; the next
    // start converts what is left.
    recordingStorage().leaveFinishesToRecovery();
    // For good: nothing is recognised after this, so no later step may start under a fresh
    // source that the program's end would then wait for.
    recognitionStop_.request_stop();
    // A summary waits for the backend, which may take a minute.
    summaryStop_.request_stop();
    while (!finishingSessions_.empty()) {
        FinishingSession& stopped = finishingSessions_.front();
        const uint64_t number = stopped.number;
        leaveUntranscribed(stopped);
        stopped.pending.clear();
        closeFinishingSession(number, false);
    }
}

void AppState::leaveUntranscribed(FinishingSession& stopped) {
    using std::chrono::system_clock;
    stopped.leftToRecording = true;
    if (stopped.pending.empty()) return;
    const auto cutFrom = [](const ChunkPointer& chunk) {
        const std::chrono::duration<double> length(static_cast<double>(chunk->samples.size()) /
                                                   kSpeechSampleRate);
        return chunk->timestamp - std::chrono::duration_cast<system_clock::duration>(length);
    };
    auto first = system_clock::time_point::max();
    auto last = system_clock::time_point::min();
    for (const auto& chunk : stopped.pending) {
        first = std::min(first, cutFrom(chunk));
        last = std::max(last, chunk->timestamp);
    }
    const auto startedAt = stopped.startedAt.value_or(first);
    const auto trackSeconds = [&](system_clock::time_point at) {
        return recordingTrackSeconds(stopped.pauses, std::chrono::duration<double>(at - startedAt).count());
    };
    const auto sessionTime = [&](double trackSecond) {
        const std::chrono::duration<double> since(sessionSecondsOfTrack(stopped.pauses, trackSecond));
        return startedAt + std::chrono::duration_cast<system_clock::duration>(since);
    };
    TranscriptWriter& writer = transcriptWriter();
    const auto add = [&](const TranscriptLine& line, TranscriptWriter::SaveMark mark) {
        writer.append(stopped.file, line, std::move(mark));
        if (stopped.number == shownSession_) {
            transcriptLines_.push_back(line);
            Q_EMIT transcriptLinesChanged();
        } else {
            stopped.lines.push_back(line);
        }
    };
    const std::string label = qtTrId("transcript.untranscribedLabel").toStdString();
    const bool recorded = stopped.recording && stopped.recording->context.sessionId && stopped.filePath;
    if (!recorded) {
        // Nothing to transcribe it from later: the line only says what was lost. In whole seconds
        // around it: a chunk's time is that of its cut, moments after its audio.
        const double from = std::floor(trackSeconds(first));
        const double to = std::ceil(trackSeconds(last));
        add({.id = platform::system::Uuid::random(),
             .timestamp = std::max(first, startedAt),
             .text = catalogueFormat("transcript.untranscribedUnrecorded",
                                     {QString::fromStdString(stretchTimeText(from)),
                                      QString::fromStdString(stretchTimeText(to))})
                         .toStdString(),
             .source = AudioSource::system,
             .speakerLabel = label},
            {});
        logMessage(kCategory, "文字起こしせずに終了 (録音なし): " + stretchTimeText(from) + "–" +
                                  stretchTimeText(to) + " " +
                                  (stopped.filePath ? stopped.filePath->string() : std::string()));
        return;
    }
    const auto folder = recordingStorage().rootDirectory() / *stopped.recording->context.sessionId;
    // Each track its own stretch: the next start reads each from its own track only.
    for (const auto source : {AudioSource::system, AudioSource::mic}) {
        auto waitingFrom = system_clock::time_point::max();
        double to = trackSeconds(stopped.stoppedAt); // capture stopped there: the recording's end
        for (const auto& chunk : stopped.pending) {
            if (chunk->source != source) continue;
            waitingFrom = std::min(waitingFrom, cutFrom(chunk));
            to = std::max(to, trackSeconds(chunk->timestamp));
        }
        if (waitingFrom == system_clock::time_point::max()) continue;
        // From where the chunks before reach, exactly once the recording store has told; else from
        // the first waiting chunk's audio, by the clock. The next start names what either misses.
        const auto reached = stopped.coverage ? stopped.coverage->endedThrough(source) : std::nullopt;
        const double start = std::floor(reached.value_or(trackSeconds(waitingFrom)));
        const double end = std::max(start, std::ceil(to));
        const TranscriptLine line{.id = platform::system::Uuid::random(),
                                  .timestamp = sessionTime(start),
                                  .text = stretchText(source, start, end),
                                  .source = source,
                                  .speakerLabel = label};
        logMessage(kCategory, "文字起こしせずに終了: " + std::string(trackFile(source)) + " " +
                                  stretchTimeText(start) + "–" + stretchTimeText(end) + " " +
                                  stopped.filePath->string());
        std::string written = writer.lineText(line);
        if (written.ends_with('\n')) written.pop_back();
        // Recorded as its line goes to the disk, so that a kill in between leaves a stretch whose
        // line is missing (its lines then go after the last), never a line that names nothing.
        UntranscribedAudio audio{
            .transcriptPath = stopped.filePath->string(),
            .startedAt = startedAt,
            .pauses = stopped.pauses,
            .stretches = {{.start = start, .end = end, .line = std::move(written), .source = source}}};
        add(line, {.before =
                       [folder, audio = std::move(audio)](int64_t) {
                           try {
                               addUntranscribedAudio(folder, audio);
                           } catch (const std::exception& error) {
                               logError(kCategory, "未文字起こし区間の記録に失敗: " + folder.string(), error);
                           }
                       },
                   .after = {}});
    }
}

bool AppState::nameUntranscribedAudio(const std::filesystem::path& folder,
                                      const std::filesystem::path& notesFolder,
                                      const TranscriptRewrite& rewrite, const std::stop_token& stop) {
    // One whose recording could not be finished yet is named once a later start finishes it.
    if (!isFinishedRecording(folder)) return false;
    const auto recordFile = folder / kTranscribedAudioFile;
    try {
        const auto meta = decodeRecordingMeta(platform::system::readFile(folder / "meta.json"));
        const std::filesystem::path transcript = meta.transcriptPath
                                                     ? std::filesystem::path(*meta.transcriptPath)
                                                     : notesFolder / (meta.sessionId + "_transcript.md");
        std::error_code error;
        std::optional<TranscribedAudio> record;
        if (std::filesystem::exists(recordFile, error)) {
            try {
                record = decodeTranscribedAudio(platform::system::readFile(recordFile));
            } catch (const platform::system::JsonDecodingError& failure) {
                // Better a line twice than a stretch lost: all of it is named.
                logError(kCategory,
                         "文字起こしの進み具合を読めません (録音全体を未文字起こしとします): " +
                             recordFile.string(),
                         failure);
                record = TranscribedAudio{};
            }
        }
        const bool hasTranscript = std::filesystem::exists(transcript, error);
        if (hasTranscript && !record) return false; // its transcript closed, or an earlier version's
        std::optional<int64_t> transcriptBytes;
        if (const auto size = std::filesystem::file_size(transcript, error); hasTranscript && !error)
            transcriptBytes = static_cast<int64_t>(size);
        if (!hasTranscript && record && (record->system > 0 || record->mic > 0)) {
            // Its lines were on disk and the user removed the file: the recording stays unlisted,
            // as they left it.
            std::filesystem::remove(recordFile, error);
            logMessage(kCategory, "文字起こしファイルが削除されているため未文字起こし区間を記録しません: " +
                                      transcript.string());
            return false;
        }
        const auto pauses = !meta.pauses.empty() || !record ? meta.pauses : record->pauses;
        UntranscribedAudio named;
        if (std::filesystem::exists(folder / kUntranscribedAudioFile, error))
            named = decodeUntranscribedAudio(platform::system::readFile(folder / kUntranscribedAudioFile));
        const auto sessionTime = [&](double trackSecond) {
            const std::chrono::duration<double> since(sessionSecondsOfTrack(pauses, trackSecond));
            return meta.startedAt + std::chrono::duration_cast<std::chrono::system_clock::duration>(since);
        };
        std::vector<UntranscribedStretch> stretches;
        for (const auto source : {AudioSource::system, AudioSource::mic}) {
            const std::string channel = source == AudioSource::system ? "system" : "mic";
            if (std::find(meta.channels.begin(), meta.channels.end(), channel) == meta.channels.end())
                continue;
            const double length = trackLength(folder / trackFile(source), stop);
            const double covered = record ? record->of(source, transcriptBytes) : 0;
            for (const auto& [start, end] : uncovered(covered, length, named.stretches, source))
                stretches.push_back(
                    {.start = start,
                     .end = end,
                     .line = namingLineText(sessionTime(start), stretchText(source, start, end)),
                     .source = source});
        }
        if (!stretches.empty()) {
            // The record first: should this start be killed now, the next one names nothing twice.
            addUntranscribedAudio(folder, {.transcriptPath = transcript.string(),
                                           .startedAt = meta.startedAt,
                                           .pauses = pauses,
                                           .stretches = stretches});
            std::vector<TranscriptDocument::Line> lines;
            for (const auto& stretch : stretches) {
                TranscriptDocument::Line line;
                if (parseTranscriptLine(stretch.line, line)) lines.push_back(std::move(line));
            }
            if (!hasTranscript) {
                std::filesystem::create_directories(transcript.parent_path(), error);
                std::string text =
                    transcriptHeader(platform::system::DateFormatter("yyyy-MM-dd").string(meta.startedAt));
                for (const auto& stretch : stretches) text += stretch.line + "\n";
                platform::system::writeFileAtomically(transcript, text);
                logMessage(kCategory,
                           "文字起こしのない録音に文字起こしファイルを作成: " + transcript.string());
            } else {
                const auto outcome = rewrite(transcript, [&](TranscriptDocument& document) {
                    bool changed = false;
                    for (const auto& line : lines) {
                        if (std::find(document.lines.begin(), document.lines.end(), line) !=
                            document.lines.end())
                            continue; // named by a start that was cut short
                        document.lines.push_back(line);
                        changed = true;
                    }
                    return changed;
                });
                // The stretches are recorded: their lines go after the last line once transcribed.
                if (outcome == TranscriptFileQueues::RewriteOutcome::refused ||
                    outcome == TranscriptFileQueues::RewriteOutcome::unreadable)
                    logMessage(kCategory, "未文字起こし区間の行を書けません: " + transcript.string());
            }
            for (const auto& stretch : stretches)
                logMessage(kCategory, "未文字起こし区間: " + std::string(trackFile(*stretch.source)) + " " +
                                          stretchTimeText(stretch.start) + "–" +
                                          stretchTimeText(std::ceil(stretch.end)) + " " + folder.string());
        }
        std::filesystem::remove(recordFile, error);
        return !stretches.empty();
    } catch (const platform::system::CancellationError&) {
        logMessage(kCategory, "未文字起こし区間の記録は次回の起動に持ち越し: " + folder.string());
        return false;
    } catch (const std::exception& failure) {
        logError(kCategory, "未文字起こし区間を記録できません (次回の起動でやり直します): " + folder.string(),
                 failure);
        return false;
    }
}

void AppState::transcribeUntranscribedAudio() {
    if (!isModelLoaded_ || quittingNow_ || untranscribedStop_.stop_requested()) return;
    if (transcribingUntranscribed_) {
        untranscribedAskedAgain_ = true;
        return;
    }
    transcribingUntranscribed_ = true;
    untranscribedAskedAgain_ = false;
    runInBackground(
        this,
        [root = recordingStorage().rootDirectory()] {
            // A recording left unfinished (a quit that did not wait for its conversion, a kill) is
            // read once the start-up's recovery has finished it and named what no line holds,
            // which asks again then.
            auto folders = foldersWithUntranscribedAudio(root);
            std::erase_if(folders, [](const std::filesystem::path& folder) {
                std::error_code error;
                return !isFinishedRecording(folder) ||
                       std::filesystem::exists(folder / kTranscribedAudioFile, error);
            });
            return folders;
        },
        [this](std::vector<std::filesystem::path> folders) {
            untranscribedFolders_ = std::move(folders);
            std::reverse(untranscribedFolders_.begin(), untranscribedFolders_.end()); // taken from the back
            transcribeNextUntranscribedFolder();
        },
        [this](const std::exception_ptr& error) {
            detail::logAppStateFailure("untranscribed audio not listed", error);
            transcribingUntranscribed_ = false;
        });
}

void AppState::transcribeNextUntranscribedFolder() {
    if (untranscribedFolders_.empty() || quittingNow_ || untranscribedStop_.stop_requested()) {
        untranscribedJob_.reset();
        transcribingUntranscribed_ = false;
        showUntranscribedProgress();
        if (std::exchange(untranscribedAskedAgain_, false)) transcribeUntranscribedAudio();
        return;
    }
    const auto folder = std::move(untranscribedFolders_.back());
    untranscribedFolders_.pop_back();
    runInBackground(
        this, [folder] { return readUntranscribedJob(folder); },
        [this](UntranscribedJob job) {
            untranscribedJob_ = std::move(job);
            showUntranscribedProgress();
            transcribeNextUntranscribedChunk();
        },
        [this, folder](const std::exception_ptr& error) {
            // Left for a later start: the audio is still in the recording.
            detail::logAppStateFailure("untranscribed audio not read: " + folder.string(), error);
            transcribeNextUntranscribedFolder();
        });
}

AppState::UntranscribedJob AppState::readUntranscribedJob(const std::filesystem::path& folder) {
    if (!isFinishedRecording(folder)) throw std::runtime_error("the recording is not finished yet");
    std::error_code error;
    if (!std::filesystem::exists(folder / "system.m4a", error) &&
        !std::filesystem::exists(folder / "mic.m4a", error))
        throw std::runtime_error("the recording has no track");
    UntranscribedJob job;
    job.folder = folder;
    job.audio = decodeUntranscribedAudio(platform::system::readFile(folder / kUntranscribedAudioFile));
    job.lines.resize(job.audio.stretches.size());
    struct Cut {
        ChunkPointer chunk;
        std::size_t stretch;
        double end;
    };
    std::vector<Cut> cuts;
    for (std::size_t index = 0; index < job.audio.stretches.size(); ++index) {
        const auto& stretch = job.audio.stretches[index];
        for (const auto source : {AudioSource::system, AudioSource::mic}) {
            // A stretch of an earlier version is of both tracks.
            if (stretch.source && *stretch.source != source) continue;
            const auto track = folder / trackFile(source);
            const auto samples = readStretch(track, stretch.start, stretch.end);
            for (int64_t at = 0; at < std::ssize(samples); at += kChunkFrames) {
                const int64_t length = std::min(kChunkFrames, std::ssize(samples) - at);
                const double end = stretch.start + static_cast<double>(at + length) / kSpeechSampleRate;
                const std::chrono::duration<double> since(sessionSecondsOfTrack(job.audio.pauses, end));
                auto chunk = std::make_shared<const Chunk>(
                    Chunk{.samples = std::vector<float>(samples.begin() + at, samples.begin() + at + length),
                          .source = source,
                          .timestamp = job.audio.startedAt +
                                       std::chrono::duration_cast<std::chrono::system_clock::duration>(since),
                          .session = 0});
                cuts.push_back({std::move(chunk), index, end});
            }
        }
    }
    // In time order, others before oneself at one time, as a meeting's chunks arrive.
    std::stable_sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) {
        if (a.stretch != b.stretch) return a.stretch < b.stretch;
        return a.end < b.end;
    });
    for (auto& cut : cuts) {
        job.chunks.push_back(std::move(cut.chunk));
        job.stretchOf.push_back(cut.stretch);
    }
    return job;
}

void AppState::transcribeNextUntranscribedChunk() {
    // A result handled after a quit starts nothing more: the record stays for the next start.
    if (!untranscribedJob_ || quittingNow_ || untranscribedStop_.stop_requested()) return;
    UntranscribedJob& job = *untranscribedJob_;
    if (job.next >= job.chunks.size()) {
        UntranscribedJob done = std::move(job);
        untranscribedJob_.reset();
        finishUntranscribedJob(std::move(done));
        return;
    }
    static_cast<void>(transcriptionEngine()); // made on first use
    recognitionQueue_.async([target = QPointer<AppState>(this), engine = transcriptionEngine_,
                             chunk = job.chunks[job.next], language = languageCode(selectedLanguage_),
                             stop = untranscribedStop_.get_token()] {
        if (stop.stop_requested()) return;
        auto text = engine->transcribe(chunk->samples, language, stop);
        if (stop.stop_requested()) return;
        postToMainThread(QCoreApplication::instance(), [target, text = std::move(text)] {
            if (target) target->untranscribedChunkRecognised(text);
        });
    });
}

void AppState::untranscribedChunkRecognised(std::optional<std::string> text) {
    if (!untranscribedJob_ || quittingNow_) return;
    UntranscribedJob& job = *untranscribedJob_;
    const ChunkPointer& chunk = job.chunks[job.next];
    if (text && !text->empty() && !isKnownHallucination(*text)) {
        for (const auto& [from, to] : environment_.userDictionary.replacementPairs())
            *text = platform::text::replacingOccurrencesIgnoringCase(*text, from, to);
        job.lines[job.stretchOf[job.next]].push_back({.id = platform::system::Uuid::random(),
                                                      .timestamp = chunk->timestamp,
                                                      .text = withLineBreaksAsSpaces(*text),
                                                      .source = chunk->source,
                                                      .speakerLabel = std::nullopt});
    }
    ++job.next;
    showUntranscribedProgress();
    transcribeNextUntranscribedChunk();
}

void AppState::finishUntranscribedJob(UntranscribedJob job) {
    const RecordingFinishedContext relabel{.sessionId = job.folder.filename().string(),
                                           .transcriptPath = std::filesystem::path(job.audio.transcriptPath),
                                           .sessionStartedAt = job.audio.startedAt,
                                           .defaultLabel = displayName(AudioSource::system),
                                           .audioTimeline = {},
                                           .wroteLines = true};
    runInBackground(
        this,
        [rewrite = services_.rewriteTranscript, job = std::move(job)] {
            const std::filesystem::path transcript = job.audio.transcriptPath;
            const platform::system::DateFormatter timeFormatter("HH:mm:ss");
            std::error_code error;
            if (!std::filesystem::exists(transcript, error)) {
                // The user removed the transcript: its audio stays in the recording alone.
                logMessage(kCategory,
                           "文字起こしファイルがないため録音からの文字起こしを破棄: " + transcript.string());
            } else {
                std::vector<std::vector<FilledLine>> filled;
                for (const auto& lines : job.lines) {
                    auto& stretch = filled.emplace_back();
                    for (const auto& line : lines)
                        stretch.push_back({.at = line.timestamp,
                                           .order = line.source == AudioSource::system ? 0 : 1,
                                           .line = {.timestamp = timeFormatter.string(line.timestamp),
                                                    .label = shownLabel(line),
                                                    .text = line.text}});
                }
                const auto outcome = rewrite(transcript, [&](TranscriptDocument& document) {
                    return replaceStretchLines(document, job.audio.stretches, filled);
                });
                // A file that cannot be read, or that the disk refuses, keeps its record for a later
                // start.
                if (outcome != TranscriptFileQueues::RewriteOutcome::written &&
                    std::any_of(job.lines.begin(), job.lines.end(),
                                [](const auto& lines) { return !lines.empty(); })) {
                    logMessage(kCategory, "録音からの文字起こしを書き込めません: " + transcript.string());
                    return false;
                }
            }
            std::filesystem::remove(job.folder / kUntranscribedAudioFile, error);
            logMessage(kCategory, "録音から文字起こし: " + job.folder.string());
            return std::filesystem::exists(job.folder / "system.m4a", error);
        },
        [this, relabel](bool relabelFromRecording) {
            eventBus().send(AppEvent::historyInvalidated());
            if (relabelFromRecording)
                scheduleOfflineRediarization(relabel, recordingStorage().rootDirectory() /
                                                          *relabel.sessionId / "system.m4a");
            transcribeNextUntranscribedFolder();
        },
        [this](const std::exception_ptr& error) {
            detail::logAppStateFailure("untranscribed audio not written", error);
            transcribeNextUntranscribedFolder();
        });
}

void AppState::showUntranscribedProgress() {
    QString text;
    if (untranscribedJob_) {
        const auto left = static_cast<qlonglong>(untranscribedJob_->chunks.size() - untranscribedJob_->next);
        text = catalogueFormat("status.transcribingUntranscribed", {QVariant(left)});
    }
    setStatusCondition(StatusCondition::untranscribed, text);
}

} // namespace sorabeni
