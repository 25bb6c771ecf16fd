/*
 * Keeps two independent pieces of window state: the transcript being previewed, and the answers to
 * meeting-context requests. Slow work (reading a file's lines, fetching a context) goes through
 * runInBackground with copies of what it needs, and its result handler alone changes the members.
 * Two counters guard those results: selection_ for line loads and contextRound_ for context
 * answers; a result whose number is out of date is not shown. Setters compare before they assign,
 * so an unchanged value sends no signal. A player has to be made before the lines are loaded,
 * since the load takes its timing data from the player.
 */
#include "app/ui/ContentViewModel.hpp"

#include "app/core/AppLog.hpp"
#include "app/core/MainThread.hpp"
#include "app/session/AppState.hpp"
#include "app/session/SpeakerRenamePlan.hpp"
#include "app/transcripts/TranscriptDocument.hpp"
#include "app/ui/MeetingContextPanel.hpp"
#include "platform/system/ExceptionText.hpp"

#include <QCoreApplication>
#include <QFile>
#include <QPointer>

#include <algorithm>

namespace sorabeni {

namespace {

constexpr std::string_view kLogCategory = "ContentViewModel";

// Both forms of one transcript, built by a single background job so that the plain and the timed
// lines are replaced together.
struct LoadedLines {
    QStringList plain;
    std::vector<TranscriptDisplayLine> timed;
};

// Runs off the main thread, so it works on its arguments alone. A file that does not open leaves
// the text empty, and `plain` then holds one empty line. Without `meta` the clock starts at the
// system clock's epoch and the offsets stay as parsed.
LoadedLines loadSelectedFileLines(const std::string& path, const std::optional<RecordingMeta>& meta,
                                  const std::string& namingLabel) {
    LoadedLines loaded;
    QString text;
    QFile file(QString::fromStdString(path));
    if (file.open(QIODevice::ReadOnly)) text = QString::fromUtf8(file.readAll());
    loaded.plain = splitFileLines(text);
    // The recording's length too: a note typed before the meeting began is no line of the next day.
    const TranscriptClock clock =
        meta ? TranscriptClock::ofRecording(*meta) : TranscriptClock(std::chrono::system_clock::time_point{});
    loaded.timed = parseTranscriptDisplayLines(std::filesystem::path(path), clock, namingLabel);
    // The lines' times count the session's pauses; the tracks they are played from hold none.
    if (meta) {
        for (auto& line : loaded.timed) line.offset = recordingTrackSeconds(meta->pauses, line.offset);
    }
    return loaded;
}

std::unique_ptr<RecordingPlayer> defaultPlayer(const std::filesystem::path& sessionDir) {
    return std::make_unique<RecordingPlayer>(sessionDir);
}

// The service is local to the call, so requests share no state through it.
MeetingContext defaultContext(const std::vector<TranscriptLine>& lines) {
    ContextService service;
    return service.fetchContext(lines, 30);
}

} // namespace

// Pieces are cut before each break character, and the rest is added after the loop whether or not
// it is empty. "a\n" gives "a" and "", and "a\r\nb" gives "a", "" and "b", because the two
// characters are separate breaks.
QStringList splitFileLines(const QString& text) {
    QStringList lines;
    QString current;
    for (const QChar c : text) {
        if (c == u'\n' || c == u'\r' || c == QChar(0x0B) || c == QChar(0x0C) || c == QChar(0x85) ||
            c == QChar(0x2028) || c == QChar(0x2029)) {
            lines << current;
            current.clear();
        } else {
            current += c;
        }
    }
    lines << current;
    return lines;
}

ContentViewModel::ContentViewModel(TranscriptFileQueues& queues, Analytics& analytics,
                                   ContentViewModelServices services, QObject* parent)
    : QObject(parent), queues_(queues), analytics_(analytics), services_(std::move(services)) {
    // Filled in once here, so that the later calls need no test for an empty function.
    if (!services_.makePlayer) services_.makePlayer = defaultPlayer;
    if (!services_.fetchContext) services_.fetchContext = defaultContext;
    // Both signals are passed on unconditionally, so detailPaneChanged can come without a new
    // value, for example when a file is selected while the context tab is open.
    connect(this, &ContentViewModel::selectedFileChanged, this, &ContentViewModel::detailPaneChanged);
    connect(this, &ContentViewModel::showContextTabChanged, this, &ContentViewModel::detailPaneChanged);
}

ContentViewModel::~ContentViewModel() {
    stopPlayer();
}

void ContentViewModel::setShowSidebar(bool value) {
    if (value == showSidebar_) return;
    showSidebar_ = value;
    Q_EMIT showSidebarChanged();
}

void ContentViewModel::setShowContextTab(bool value) {
    if (value == showContextTab_) return;
    showContextTab_ = value;
    Q_EMIT showContextTabChanged();
}

// The selection is kept underneath the context tab: if a file is still selected when the tab
// closes, the preview comes back.
ContentViewModel::DetailPane ContentViewModel::detailPane() const {
    if (showContextTab_) return DetailPane::context;
    return selectedFile_ ? DetailPane::filePreview : DetailPane::live;
}

void ContentViewModel::setLatestContext(std::optional<ContextEntry> value) {
    if (value == latestContext_) return;
    latestContext_ = std::move(value);
    Q_EMIT contextChanged();
}

void ContentViewModel::setContextHistory(std::vector<ContextEntry> value) {
    if (value == contextHistory_) return;
    contextHistory_ = std::move(value);
    Q_EMIT contextChanged();
}

QString ContentViewModel::latestContextText() const {
    return latestContext_ ? QString::fromStdString(latestContext_->text) : QString();
}

QVariantList ContentViewModel::contextHistoryCards() const {
    return sorabeni::contextHistoryCards(contextHistory_);
}

void ContentViewModel::setIsLoadingContext(bool value) {
    if (value == isLoadingContext_) return;
    isLoadingContext_ = value;
    Q_EMIT isLoadingContextChanged();
}

void ContentViewModel::setContextFailureText(const QString& value) {
    if (value == contextFailureText_) return;
    contextFailureText_ = value;
    Q_EMIT contextFailureChanged();
}

// Only the selection goes here. The paused player and the loaded lines stay in place until
// closePreview or the next selectFile.
void ContentViewModel::clearSelectedFile() {
    if (!selectedFile_) return;
    // The player's controls go with the preview; a recording left playing could not be paused.
    stopPlayer();
    selectedFile_.reset();
    Q_EMIT selectedFileChanged();
}

void ContentViewModel::stopPlayer() {
    if (!inlinePlayer_) return;
    // Pausing stops both of its tracks.
    inlinePlayer_->pause();
}

void ContentViewModel::selectFile(const TranscriptFile& file) {
    // Example: choosing A takes number 1 and choosing B takes 2. When A's load ends afterwards,
    // its 1 no longer matches and its lines are dropped.
    const uint64_t selection = ++selection_;
    selectedFile_ = file;
    Q_EMIT selectedFileChanged();
    // Emptied before the new load starts, so the previous transcript's text is not shown under the
    // new selection while the file is read.
    selectedFileLines_.clear();
    Q_EMIT selectedFileLinesChanged();
    inlineTranscriptLines_.clear();
    Q_EMIT inlineTranscriptLinesChanged();

    stopPlayer();
    // Has to be empty before makeMissingPlayer, which does nothing while a player exists.
    inlinePlayer_.reset();
    // Without a recording to play, the preview shows the text alone.
    if (!makeMissingPlayer()) Q_EMIT inlinePlayerChanged();
    loadLines(selection);
}

void ContentViewModel::reloadSelectedFile() {
    if (!selectedFile_) return;
    // Comes before the load, which times the lines with the player's meta. The result is ignored
    // because the lines are read again either way.
    makeMissingPlayer();
    // A load still running may have read the file before its rewrite: its lines are dropped.
    loadLines(++selection_);
}

void ContentViewModel::refreshSelectedFile(const std::vector<TranscriptFile>& listed) {
    if (!selectedFile_) return;
    const auto entry = std::find_if(listed.begin(), listed.end(),
                                    [&](const TranscriptFile& file) { return file.id == selectedFile_->id; });
    // A file that is no longer listed keeps its preview, and an unchanged entry sends no signal
    // and does not try the player again.
    if (entry == listed.end() || *entry == *selectedFile_) return;
    // Assigned before retryPlayer, which takes the recording's directory from the selection.
    selectedFile_ = *entry;
    Q_EMIT selectedFileChanged();
    retryPlayer();
}

void ContentViewModel::retryPlayer() {
    // With the player the lines are timed on its recording's clock.
    if (makeMissingPlayer()) loadLines(++selection_);
}

// Returns true only when a player was made and announced. On false nothing has changed and no
// signal was sent: selectFile then announces the removed player itself, and retryPlayer skips the
// reload.
bool ContentViewModel::makeMissingPlayer() {
    if (inlinePlayer_ || !selectedFile_ || !selectedFile_->recordingDir) return false;
    try {
        inlinePlayer_ = services_.makePlayer(*selectedFile_->recordingDir);
    } catch (const std::exception&) {
        return false; // still no recording to play: the preview shows the text alone
    }
    // A factory may report failure by returning null as well as by throwing.
    if (!inlinePlayer_) return false;
    Q_EMIT inlinePlayerChanged();
    return true;
}

void ContentViewModel::loadLines(uint64_t selection) {
    // Copied before the job starts, so the background read never touches the player, which a later
    // selection may destroy. A load that fails is ignored and leaves the lines as they are.
    std::optional<RecordingMeta> meta;
    if (inlinePlayer_) meta = inlinePlayer_->meta();
    // The label the session writes the lines naming untranscribed seconds with.
    runInBackground(
        this,
        [path = selectedFile_->path, meta, naming = qtTrId("transcript.untranscribedLabel").toStdString()] {
            return loadSelectedFileLines(path, meta, naming);
        },
        [this, selection](LoadedLines loaded) {
            // A later selection (or a close) has replaced this one.
            if (selection != selection_) return;
            selectedFileLines_ = std::move(loaded.plain);
            Q_EMIT selectedFileLinesChanged();
            inlineTranscriptLines_ = std::move(loaded.timed);
            Q_EMIT inlineTranscriptLinesChanged();
        },
        [](const std::exception_ptr&) {});
}

void ContentViewModel::closePreview() {
    // Makes any load still running out of date; otherwise its lines would appear after the preview
    // was closed.
    ++selection_;
    stopPlayer();
    if (inlinePlayer_) {
        inlinePlayer_.reset();
        Q_EMIT inlinePlayerChanged();
    }
    clearSelectedFile();
    if (!selectedFileLines_.isEmpty()) {
        selectedFileLines_.clear();
        Q_EMIT selectedFileLinesChanged();
    }
    if (!inlineTranscriptLines_.empty()) {
        inlineTranscriptLines_.clear();
        Q_EMIT inlineTranscriptLinesChanged();
    }
}

void ContentViewModel::renameSpeakerInFile(const std::string& currentLabel, const std::string& newName,
                                           RenameApplyScope scope, platform::system::Uuid lineId,
                                           AppState& appState) {
    const auto confirmed =
        confirmedRenameName(QString::fromStdString(newName), QString::fromStdString(currentLabel));
    // Nothing on screen or on disk has changed up to here, so a refused name or a missing
    // selection leaves no trace.
    if (!confirmed || !selectedFile_) return;
    const std::string path = selectedFile_->path;
    // Decides who writes the rename: the open session's file must go through appState, any other
    // file through its queue.
    const auto& openFile = appState.transcriptWriter().filePath();
    const bool isOpenSession = openFile && openFile->string() == path;
    // Planned from the lines as they are before the rename. The plan carries both new line lists
    // and the write, and without a plan nothing changes.
    auto plan = planSpeakerRename({currentLabel, confirmed->toStdString(), toRenameScope(scope, lineId)},
                                  inlineTranscriptLines_, selectedFileLines_, isOpenSession,
                                  appState.transcriptLines());
    if (!plan) return;
    inlineTranscriptLines_ = std::move(plan->shownLines);
    Q_EMIT inlineTranscriptLinesChanged();

    switch (plan->write) {
    case SpeakerRenamePlan::Write::openSession:
        // A plan for the open session must carry sessionScope, as it is dereferenced unchecked.
        appState.renameSpeaker(currentLabel, confirmed->toStdString(), *plan->sessionScope);
        break;
    case SpeakerRenamePlan::Write::fileLine:
        rewriteOneLabelInFile(path, std::move(plan->rewrite));
        break;
    case SpeakerRenamePlan::Write::fileAllLines:
        rewriteAllLabelsInFile(path, std::move(plan->rewrite));
        break;
    }

    selectedFileLines_ = std::move(plan->plainLines);
    Q_EMIT selectedFileLinesChanged();

    // Behind the rename's write on the file's queue: the history reads the file's first lines for
    // its rows once they hold the new name.
    queues_.async(path, [view = QPointer<ContentViewModel>(this)] {
        // The view may be destroyed before this runs, so the job holds a QPointer instead of
        // `this` and tests it only on the main thread.
        postToMainThread(QCoreApplication::instance(), [view] {
            if (view) Q_EMIT view->selectedFileRenamed();
        });
    });
}

void ContentViewModel::rewriteOneLabelInFile(const std::string& path,
                                             std::function<bool(TranscriptDocument&)> rename) {
    queues_.rewriteAsync(path, std::move(rename));
}

void ContentViewModel::rewriteAllLabelsInFile(const std::string& path,
                                              std::function<bool(TranscriptDocument&)> rename) {
    queues_.rewriteWithHeldLinesAsync(path, std::move(rename));
}

void ContentViewModel::requestContext(const std::vector<TranscriptLine>& lines) {
    // discardContext does not reset this flag, so a request made after it is also dropped until
    // the running one has ended.
    if (isLoadingContext_) return;
    setIsLoadingContext(true);
    setContextFailureText({});
    analytics_.track(Analytics::Event::captureStarted, {{"feature", "context"}});
    // The round at the time of asking. If discardContext raises the counter from 0 to 1 meanwhile,
    // the answer still carries 0 and is neither stored nor shown as a failure.
    const uint64_t round = contextRound_;
    const auto failed = [this, round](const std::exception_ptr& error) {
        // Logged even when the round is over; only the text shown to the user depends on it.
        logError(kLogCategory, "会議コンテキストの取得に失敗: " + platform::system::exceptionText(error));
        // A failure is told, never kept: it would otherwise be written as a note of the meeting.
        if (round == contextRound_) setContextFailureText(sorabeni::contextFailureText(error));
        setIsLoadingContext(false);
    };
    runInBackground(
        this, [fetch = services_.fetchContext, lines] { return fetch(lines); },
        [this, round](const MeetingContext& context) {
            if (round == contextRound_) {
                if (QString::fromStdString(context.context).trimmed().isEmpty()) {
                    logError(kLogCategory, "会議コンテキストの応答に本文がありません");
                    setContextFailureText(qtTrId("context.failed.empty"));
                } else {
                    pushContextEntry({.id = platform::system::Uuid::random(),
                                      .timestamp = std::chrono::system_clock::now(),
                                      .text = context.context,
                                      .startTime = context.startTime,
                                      .endTime = context.endTime});
                }
            }
            // Outside the round check on purpose: a discarded request must clear the flag too, or
            // every later request would be turned away.
            setIsLoadingContext(false);
        },
        failed);
}

// The history grows oldest first. After answers A, B and C the latest is C and the history is A,
// B. An answer that was dismissed before the next one arrives does not join it.
void ContentViewModel::pushContextEntry(ContextEntry entry) {
    if (latestContext_) contextHistory_.push_back(*latestContext_);
    latestContext_ = std::move(entry);
    Q_EMIT contextChanged();
}

void ContentViewModel::discardContext() {
    // Raised first, so that a request still running belongs to a past round.
    ++contextRound_;
    setContextFailureText({});
    setContextHistory({});
    setLatestContext(std::nullopt);
}

// Returns a copy in the order the answers came and leaves the members alone; emptying them is
// discardContext's part.
std::vector<ContextEntry> ContentViewModel::contextNotes() const {
    std::vector<ContextEntry> notes = contextHistory_;
    if (latestContext_) notes.push_back(*latestContext_);
    return notes;
}

} // namespace sorabeni
