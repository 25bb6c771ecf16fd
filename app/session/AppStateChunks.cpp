// Chunk handling: one captured chunk becomes at most one transcript line, recognised in the
// cloud or on the device, filtered, corrected, and given a speaker label.

#include "app/session/AppState.hpp"

#include "app/core/AppLog.hpp"
#include "app/core/MainThread.hpp"
#include "app/i18n/StringCatalogue.hpp"
#include "app/session/AppStateSupport.hpp"
#include "app/session/TranscriptCoverage.hpp"
#include "app/transcripts/TextSupport.hpp"
#include "app/transcripts/UntranscribedAudio.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/system/NumberText.hpp"
#include "platform/text/Normalization.hpp"
#include "platform/text/Transforms.hpp"

#include <QCoreApplication>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <utility>

using platform::audio::kSpeechSampleRate;

namespace sorabeni {

namespace {

constexpr double kCloudSampleRate = kSpeechSampleRate;
constexpr double kRawSampleRate = kSpeechSampleRate;

// What recognisers make of silence or noise; such a text is never a line.
constexpr std::array<std::string_view, 4> kKnownHallucinationTexts = {"ご視聴ありがとうございました",
                                                                      "ありがとうございました", "。", "..."};

// 2001-01-01 00:00:00 UTC, the zero of the log's emit times.
constexpr auto kReferenceDate = std::chrono::sys_days(std::chrono::year(2001) / 1 / 1);

// Each source cuts a chunk every five seconds, so two can be waiting while one is recognised;
// more than that and the transcript lags behind the meeting.
constexpr int64_t kChunksBehind = 2;

} // namespace

using detail::languageCode;

// The whole text has to match, under Unicode canonical equivalence, so composed and decomposed
// kana compare equal. "..." is rejected, while a longer sentence that merely contains one of the
// phrases passes.
bool AppState::isKnownHallucination(std::string_view text) {
    return std::any_of(kKnownHallucinationTexts.begin(), kKnownHallucinationTexts.end(),
                       [&](std::string_view known) { return platform::text::canonicallyEqual(text, known); });
}

// The storage and coverage are copied when the handler is made, so a chunk is counted against the
// recording it was cut from even if the active one has changed since. The AppState itself is held
// weakly and touched only after the hop to the main thread.
AudioCaptureManager::ChunkHandler AppState::makeChunkHandler(uint64_t session) {
    return [target = QPointer<AppState>(this), session, storage = recordingStorage_,
            coverage = activeCoverage_](std::vector<float> samples, AudioSource source,
                                        std::chrono::system_clock::time_point timestamp) {
        // -1 marks a chunk without coverage; coverageMark and recognitionFailed test for it before
        // they use the number.
        int64_t number = -1;
        if (coverage) {
            number = coverage->cut(source);
            // Behind the chunk's last block, which the raw handler queued before it was cut.
            storage->tellTrackEnd(
                coverage->folder().filename().string(), source,
                [coverage, source, number](int64_t frames) { coverage->ends(source, number, frames); });
        }
        handleChunk(target, session, std::move(samples), source, timestamp, number);
    };
}

void AppState::handleChunk(const QPointer<AppState>& target, uint64_t session, std::vector<float> samples,
                           AudioSource source, std::chrono::system_clock::time_point timestamp,
                           int64_t number) {
    // Shared and const, since the cloud task, the recognition queue and the pending list all hold
    // the same chunk. chunkEnded finds it there by pointer, so it must not be copied on the way.
    auto chunk = std::make_shared<const Chunk>(Chunk{std::move(samples), source, timestamp, session, number});
    postToMainThread(QCoreApplication::instance(), [target, chunk = std::move(chunk)] {
        // Tested inside the posted call: the AppState may be gone by the time the main thread gets
        // to it.
        if (target) target->processAudio(chunk);
    });
}

AudioCaptureManager::RawHandler AppState::makeRawHandler(uint64_t session) {
    // These targets are shared by every call of the handler. systemAudioSeen sits behind a shared
    // pointer, so copies of the handler also share one flag, and a new handler starts with a fresh
    // one.
    return [targets = RawAudioTargets{.storage = recordingStorage_,
                                      .diarization = speakerDiarizationService_,
                                      .appState = QPointer<AppState>(this),
                                      .session = session,
                                      .systemAudioSeen = std::make_shared<std::atomic<bool>>(false),
                                      .clock = services_.clock}](const std::vector<float>& samples,
                                                                 AudioSource source) {
        handleRawAudio(targets, samples, source);
    };
}

void AppState::handleRawAudio(const RawAudioTargets& targets, const std::vector<float>& samples,
                              AudioSource source) {
    targets.storage->appendSamples(samples, source);
    if (source != AudioSource::system || samples.empty()) return;
    // exchange returns the earlier value, so only the first non-empty system block posts the
    // notice, even if two calls race.
    if (!targets.systemAudioSeen->exchange(true)) {
        // The clock is read here, while the block is being handled, not in the posted call; a busy
        // main thread would otherwise make the arrival look later than it was.
        postToMainThread(QCoreApplication::instance(),
                         [target = targets.appState, session = targets.session,
                          arrivedAt = targets.clock ? targets.clock() : std::chrono::system_clock::now()] {
                             if (target) target->noteSystemAudioArrived(session, arrivedAt);
                         });
    }
    targets.diarization->addAudio(samples, kRawSampleRate);
}

// Each asynchronous stage asks this again on its return, because the session may have closed
// meanwhile; a late result is then dropped without a line.
bool AppState::acceptsChunkOf(uint64_t session) const {
    return activeSession_ == session ||
           std::any_of(finishingSessions_.begin(), finishingSessions_.end(),
                       [session](const FinishingSession& stopped) { return stopped.number == session; });
}

// The result points into finishingSessions_, so look it up anew after anything that may change
// that container, and never keep it across an asynchronous step.
AppState::FinishingSession* AppState::finishingSession(uint64_t session) {
    const auto found = std::find_if(finishingSessions_.begin(), finishingSessions_.end(),
                                    [session](const FinishingSession& s) { return s.number == session; });
    return found == finishingSessions_.end() ? nullptr : &*found;
}

int64_t AppState::finishingChunks() const {
    int64_t count = 0;
    for (const auto& stopped : finishingSessions_) count += std::ssize(stopped.pending);
    return count;
}

int64_t AppState::pendingChunks() const {
    return std::ssize(pendingChunks_) + finishingChunks();
}

// Takes the chunk into the pending list first, then picks the route. Signed in with boost mode on
// goes to the cloud; any other case is recognised on the device, and the text is corrected only
// for a signed-in user.
void AppState::processAudio(const ChunkPointer& chunk) {
    if (!acceptsChunkOf(chunk->session)) return;
    chunkTaken(chunk);
    const bool signedIn = environment_.authManager.currentUser().has_value();
    if (!signedIn || !settings().boostMode()) {
        recognizeLocally(chunk, signedIn);
        return;
    }
    // A quit at once stops the request with the local recognitions: the backend may take half a
    // minute to answer.
    runInBackground(
        this,
        [cloud = cloudEngine_, chunk, language = languageCode(selectedLanguage_),
         stop = recognitionStop_.get_token()] {
            return cloud->transcribe(chunk->samples, language, kCloudSampleRate, stop);
        },
        [this, chunk](std::optional<std::string> text) { recognized(chunk, std::move(text), true); },
        [this, chunk](const std::exception_ptr& error) {
            // Without this, the error of a request stopped by the quit would start a recognition
            // on the device.
            if (quittingNow_) return;
            detail::logAppStateFailure("cloud transcription failed, recognising on the device", error);
            recognizeLocally(chunk, true);
        });
}

void AppState::recognizeLocally(const ChunkPointer& chunk, bool correct) {
    if (!acceptsChunkOf(chunk->session)) return;
    // Has to precede the capture below, which copies the member transcriptionEngine_ and not the
    // result of this call.
    static_cast<void>(transcriptionEngine()); // made on first use
    recognitionQueue_.async([target = QPointer<AppState>(this), engine = transcriptionEngine_, chunk,
                             language = languageCode(selectedLanguage_), correct,
                             stop = recognitionStop_.get_token()] {
        // Left at a quit: its session has said so in its transcript already.
        if (stop.stop_requested()) return;
        auto result = engine->recognize(chunk->samples, language, stop);
        // The stop may have come while the engine was running. Its result is dropped whole, so an
        // interrupted recognition is not reported as a failed one.
        if (stop.stop_requested()) return;
        postToMainThread(QCoreApplication::instance(), [target, chunk, result = std::move(result), correct] {
            if (!target) return;
            // A failure and an empty text part ways here: the failure has its stretch named,
            // whereas the empty text ends the chunk as one with nothing to say.
            if (result.failure) {
                target->recognitionFailed(chunk, *result.failure);
            } else {
                target->recognized(chunk, result.text, correct);
            }
        });
    });
}

// Both routes meet here. Missing, empty and known-noise texts end the chunk without a line; the
// rest goes to appendLine, directly or by way of the corrector.
void AppState::recognized(const ChunkPointer& chunk, std::optional<std::string> text, bool correct) {
    if (!acceptsChunkOf(chunk->session)) return;
    if (!text || text->empty() || isKnownHallucination(*text)) {
        chunkEnded(chunk);
        return;
    }
    if (!correct) {
        appendLine(chunk, std::move(*text));
        return;
    }
    runInBackground(
        this,
        [corrector = textCorrector_, text = *text, stop = recognitionStop_.get_token()] {
            return corrector->correct(text, stop);
        },
        [this, chunk, original = *text](std::string corrected) {
            // An empty correction counts as none: the recognised text is kept, as it is when the
            // corrector fails, so correcting never loses a line.
            appendLine(chunk, corrected.empty() ? original : std::move(corrected));
        },
        [this, chunk, original = *text](const std::exception_ptr& error) {
            detail::logAppStateFailure("correction failed", error);
            appendLine(chunk, original);
        });
}

void AppState::appendLine(const ChunkPointer& chunk, std::string text) {
    if (!acceptsChunkOf(chunk->session)) return;
    // The pairs are applied in turn, each to the result of the one before: with a→b followed by
    // b→c, "a" ends as "c". Their order therefore matters.
    for (const auto& [from, to] : environment_.userDictionary.replacementPairs()) {
        text = platform::text::replacingOccurrencesIgnoringCase(text, from, to);
    }
    // A saved line is one line of the file: a break inside the text would cut it in two, and
    // renames match the text shown here against the text in the file.
    text = withLineBreaksAsSpaces(text);

    // A stopped session whose lines a later one replaced on screen keeps them apart, and the live
    // diarizer serves that later session now: its line waits for the offline labels.
    FinishingSession* stopped = finishingSession(chunk->session);
    // The line goes to the visible list if its session is shown or is not a finishing one, and to
    // the session's own list otherwise.
    const bool shown = chunk->session == shownSession_;
    std::vector<TranscriptLine>& lines = shown || !stopped ? transcriptLines_ : stopped->lines;
    const bool diarizationEnabled =
        settings().speakerDiarizationEnabled() && chunk->session == sessionNumber_;
    std::optional<std::string> label;
    if (chunk->source == AudioSource::system && diarizationEnabled) {
        std::optional<std::string> previous;
        // Searched from the back, before the new line is added, so this finds the system line
        // appended last, whatever microphone lines follow it.
        const auto latest = std::find_if(lines.rbegin(), lines.rend(), [](const TranscriptLine& line) {
            return line.source == AudioSource::system;
        });
        if (latest != lines.rend()) previous = latest->speakerLabel;
        label = liveSpeakerLabel(chunk->timestamp, previous);
        const std::chrono::duration<double> emitTime = chunk->timestamp - kReferenceDate;
        logDebug(detail::kAppStateCategory,
                 "processAudio system emitTime=" + platform::system::swiftDescription(emitTime.count()) +
                     " prev=" + previous.value_or("nil") + " -> label=" + label.value_or("nil"));
    }

    TranscriptLine line{platform::system::Uuid::random(), chunk->timestamp, std::move(text), chunk->source,
                        std::move(label)};
    lines.push_back(line);
    // Compared by address: a line added to a stopped session's own list leaves the screen as it
    // was, so nothing is signalled.
    if (&lines == &transcriptLines_) Q_EMIT transcriptLinesChanged();
    // The coverage moves on with the line's own write.
    transcriptWriter().append(stopped ? stopped->file : activeFile_, line, coverageMark(chunk));
    if (diarizationEnabled && shown) relabelPendingSystemLines();
    // Comes last, since it may close the finishing session that stopped and lines point into. The
    // flag says that the coverage mark has already gone out with the write above.
    chunkEnded(chunk, true);
}

void AppState::recognitionFailed(const ChunkPointer& chunk, const std::string& reason) {
    if (!acceptsChunkOf(chunk->session)) return;
    // Not silence: its seconds are named, and the next start transcribes them from the recording.
    const NamingTarget target = namingTarget(chunk->session);
    std::optional<TrackSpan> span;
    // Gives nothing until the storage has told where the chunk's audio ends in the track; the
    // clock then stands in below.
    if (target.coverage && chunk->number >= 0) span = target.coverage->spanOf(chunk->source, chunk->number);
    if (!span) {
        // Not told yet: by the clock, the chunk's audio ends when it was cut.
        const double end = target.trackSeconds(chunk->timestamp);
        // Five seconds of samples cut at second 12 give 7 to 12. Cut at second 3 they would start
        // at -2, so the start is held at 0.
        span = TrackSpan{
            .start = std::max(0.0, end - static_cast<double>(chunk->samples.size()) / kSpeechSampleRate),
            .end = end};
    }
    logMessage(detail::kAppStateCategory, "文字起こしに失敗 (" + reason + "): " + displayName(chunk->source) +
                                              " " + stretchTimeText(span->start) + "–" +
                                              stretchTimeText(std::ceil(span->end)));
    std::vector<TranscriptCoverage::Chunk> chunks;
    if (target.coverage && chunk->number >= 0) {
        target.coverage->ended({chunk->source, chunk->number});
        chunks.push_back({chunk->source, chunk->number});
    }
    nameStretch(target, chunk->source, *span, std::move(chunks));
    // Passed as with a line although there is none: the chunk went to nameStretch above, and
    // chunkEnded must not queue a second mark for it.
    chunkEnded(chunk, true);
}

void AppState::chunkTaken(const ChunkPointer& chunk) {
    auto* stopped = finishingSession(chunk->session);
    (stopped ? stopped->pending : pendingChunks_).push_back(chunk);
    showRecognitionProgress();
}

void AppState::chunkEnded(const ChunkPointer& chunk, bool withLine) {
    auto* stopped = finishingSession(chunk->session);
    auto& pending = stopped ? stopped->pending : pendingChunks_;
    // Compares pointers, not contents. The check against end() is needed because erasing end() is
    // undefined.
    if (const auto found = std::find(pending.begin(), pending.end(), chunk); found != pending.end())
        pending.erase(found);
    // A chunk of no line needs none: it is held as soon as it is known, after the writes queued.
    if (!withLine) transcriptWriter().whenSaved(stopped ? stopped->file : activeFile_, coverageMark(chunk));
    // The last pending chunk closes a finishing session. The pointer is not used after that call.
    if (stopped && stopped->pending.empty()) {
        closeFinishingSession(chunk->session);
        return;
    }
    showRecognitionProgress();
}

// Marks the chunk as ended at once, while saving and saved wait for the writer to run the two
// callbacks. These hold their own copy of the coverage pointer, so they still work after the
// session has closed. A chunk without number or coverage gets an empty mark.
TranscriptWriter::SaveMark AppState::coverageMark(const ChunkPointer& chunk) {
    if (chunk->number < 0) return {};
    const FinishingSession* stopped = finishingSession(chunk->session);
    const auto& coverage =
        stopped ? stopped->coverage : (activeSession_ == chunk->session ? activeCoverage_ : nullptr);
    if (!coverage) return {};
    const TranscriptCoverage::Chunk id{chunk->source, chunk->number};
    coverage->ended(id);
    return {.before = [coverage, id](int64_t from, int64_t to) { coverage->saving({id}, from, to); },
            .after = [coverage, id] { coverage->saved({id}); }};
}

// Finishing sessions take precedence over a live backlog. With none finishing, two pending chunks
// show nothing and three show the count 3. The empty text is passed on as well, replacing an
// earlier message.
void AppState::showRecognitionProgress() {
    QString text;
    const int64_t active = std::ssize(pendingChunks_);
    if (isFinishingSession()) {
        text = catalogueFormat("status.finishingRecognition",
                               {QVariant(static_cast<qlonglong>(finishingChunks()))});
    } else if (active > kChunksBehind) {
        text = catalogueFormat("status.recognitionBehind", {QVariant(static_cast<qlonglong>(active))});
    }
    setStatusCondition(StatusCondition::recognition, text);
    Q_EMIT pendingChunksChanged();
}

} // namespace sorabeni
