#include "app/ui/ContentViewModel.hpp"

#include "app/core/MainThread.hpp"
#include "app/session/AppState.hpp"
#include "app/transcripts/TranscriptDocument.hpp"
#include "app/ui/MeetingContextPanel.hpp"
#include "platform/system/ExceptionText.hpp"
#include "platform/text/Normalization.hpp"

#include <QFile>
#include <QPointer>

#include <algorithm>

namespace sorabeni {

namespace {

struct LoadedLines {
    QStringList plain;
    std::vector<TranscriptDisplayLine> timed;
};

LoadedLines loadSelectedFileLines(const std::string& path, const std::optional<RecordingMeta>& meta) {
    LoadedLines loaded;
    QString text;
    QFile file(QString::fromStdString(path));
    if (file.open(QIODevice::ReadOnly)) text = QString::fromUtf8(file.readAll());
    loaded.plain = splitFileLines(text);
    std::optional<std::chrono::system_clock::time_point> sessionStart;
    if (meta) sessionStart = meta->startedAt;
    loaded.timed = parseTranscriptDisplayLines(std::filesystem::path(path), sessionStart);
    // The lines' times count the session's pauses; the tracks they are played from hold none.
    if (meta) {
        for (auto& line : loaded.timed) line.offset = recordingTrackSeconds(meta->pauses, line.offset);
    }
    return loaded;
}

std::unique_ptr<RecordingPlayer> defaultPlayer(const std::filesystem::path& sessionDir) {
    return std::make_unique<RecordingPlayer>(sessionDir);
}

MeetingContext defaultContext(const std::vector<TranscriptLine>& lines) {
    ContextService service;
    return service.fetchContext(lines, 30);
}

// Replaces every occurrence of `from` in `line`; returns whether it held one.
bool replaceIn(QString& line, const QString& from, const QString& to) {
    if (!line.contains(from)) return false;
    line.replace(from, to);
    return true;
}

// The live line that a timed line of the open session's file shows. The file holds the
// session's lines in order, so the n-th timed line with a label and text is the n-th live line
// showing that label and text.
const TranscriptLine* liveLineFor(const std::vector<TranscriptDisplayLine>& shownLines, size_t shownIndex,
                                  const std::string& label, const std::vector<TranscriptLine>& lines) {
    const TranscriptDisplayLine& shown = shownLines[shownIndex];
    const auto same = [&](const TranscriptDisplayLine& other) {
        return other.speakerLabel == shown.speakerLabel && other.text == shown.text;
    };
    auto ordinal =
        std::count_if(shownLines.begin(), shownLines.begin() + static_cast<std::ptrdiff_t>(shownIndex), same);
    for (const TranscriptLine& line : lines) {
        if (shownLabel(line) != label ||
            QString::fromStdString(line.text).trimmed().toStdString() != shown.text) {
            continue;
        }
        if (ordinal-- == 0) return &line;
    }
    return nullptr;
}

// Whether a line shows `label` and `text`, compared as the transcript document compares them.
bool showsLabelAndText(const std::optional<std::string>& lineLabel, std::string_view lineText,
                       std::string_view label, std::string_view text) {
    return lineLabel && platform::text::canonicallyEqual(*lineLabel, label) &&
           platform::text::canonicallyEqual(lineText, text);
}

} // namespace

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
    if (!services_.makePlayer) services_.makePlayer = defaultPlayer;
    if (!services_.fetchContext) services_.fetchContext = defaultContext;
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
    const uint64_t selection = ++selection_;
    selectedFile_ = file;
    Q_EMIT selectedFileChanged();
    selectedFileLines_.clear();
    Q_EMIT selectedFileLinesChanged();
    inlineTranscriptLines_.clear();
    Q_EMIT inlineTranscriptLinesChanged();

    stopPlayer();
    std::unique_ptr<RecordingPlayer> player;
    if (file.recordingDir) {
        try {
            player = services_.makePlayer(*file.recordingDir);
        } catch (const std::exception&) {
            // No recording to play: the preview shows the text alone.
            player.reset();
        }
    }
    inlinePlayer_ = std::move(player);
    Q_EMIT inlinePlayerChanged();
    loadLines(selection);
}

void ContentViewModel::reloadSelectedFile() {
    if (!selectedFile_) return;
    // A load still running may have read the file before its rewrite: its lines are dropped.
    loadLines(++selection_);
}

void ContentViewModel::loadLines(uint64_t selection) {
    std::optional<RecordingMeta> meta;
    if (inlinePlayer_) meta = inlinePlayer_->meta();
    runInBackground(
        this, [path = selectedFile_->path, meta] { return loadSelectedFileLines(path, meta); },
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
    if (!confirmed || !selectedFile_) return;
    const std::string name = confirmed->toStdString();
    // The file refuses a label its line format cannot hold; the screen must not show it either.
    if (!isWritableLabel(name)) return;
    const std::string path = selectedFile_->path;

    std::optional<std::string> lineText;
    // Which of the timed lines with the same label and text the clicked one is, and how many
    // there are.
    std::ptrdiff_t ordinal = 0;
    std::ptrdiff_t shownCount = 0;
    const TranscriptLine* liveLine = nullptr;
    const auto& openFile = appState.transcriptWriter().filePath();
    const bool isOpenSession = openFile && openFile->string() == path;
    if (scope == RenameApplyScope::singleLine) {
        const auto line = std::find_if(inlineTranscriptLines_.begin(), inlineTranscriptLines_.end(),
                                       [&](const auto& l) { return l.id == lineId; });
        if (line == inlineTranscriptLines_.end() || line->speakerLabel != currentLabel) return;
        const auto same = [&](const TranscriptDisplayLine& other) {
            return showsLabelAndText(other.speakerLabel, other.text, currentLabel, line->text);
        };
        ordinal = std::count_if(inlineTranscriptLines_.begin(), line, same);
        shownCount = std::count_if(inlineTranscriptLines_.begin(), inlineTranscriptLines_.end(), same);
        if (isOpenSession) {
            liveLine = liveLineFor(inlineTranscriptLines_,
                                   static_cast<size_t>(line - inlineTranscriptLines_.begin()), currentLabel,
                                   appState.transcriptLines());
        }
        line->speakerLabel = name;
        lineText = line->text;
    } else {
        for (auto& line : inlineTranscriptLines_) {
            if (line.speakerLabel == currentLabel) line.speakerLabel = name;
        }
    }
    Q_EMIT inlineTranscriptLinesChanged();

    if (isOpenSession && scope == RenameApplyScope::allWithSameLabel) {
        appState.renameSpeaker(currentLabel, name, RenameScope::allWithSameLabel());
    } else if (isOpenSession && liveLine != nullptr) {
        appState.renameSpeaker(currentLabel, name, RenameScope::singleLine(liveLine->id));
    } else if (scope == RenameApplyScope::singleLine) {
        // The file alone (also for an earlier line of a resumed open file): the clicked line is
        // the ordinal-th of the identical ones ("はい" is common), unless the file and the list
        // do not hold the same number of them, when the first is taken.
        queues_.rewriteAsync(
            path, [currentLabel, name, text = *lineText, ordinal, shownCount](TranscriptDocument& document) {
                const bool sameCount = document.countMatches(currentLabel, text) == shownCount;
                return document.renameMatch(currentLabel, text, name, sameCount ? ordinal : 0);
            });
    } else {
        // Every line of the speaker, also those of an ended session still waiting for the disk:
        // they would go out later under the old name.
        queues_.rewriteWithHeldLinesAsync(path, [currentLabel, name](TranscriptDocument& document) {
            return document.renameAll(currentLabel, name) > 0;
        });
    }

    const QString oldLabel = QString::fromStdString(currentLabel);
    if (scope == RenameApplyScope::singleLine) {
        const QString from = u'(' + oldLabel + QStringLiteral(") ") + QString::fromStdString(*lineText);
        const QString to = u'(' + *confirmed + QStringLiteral(") ") + QString::fromStdString(*lineText);
        for (QString& line : selectedFileLines_) {
            if (replaceIn(line, from, to)) break;
        }
    } else {
        const QString from = u'(' + oldLabel + u')';
        const QString to = u'(' + *confirmed + u')';
        for (QString& line : selectedFileLines_) replaceIn(line, from, to);
    }
    Q_EMIT selectedFileLinesChanged();
}

void ContentViewModel::requestContext(const std::vector<TranscriptLine>& lines) {
    if (isLoadingContext_) return;
    setIsLoadingContext(true);
    analytics_.track(Analytics::Event::captureStarted, {{"feature", "context"}});
    const uint64_t round = contextRound_;
    const auto failed = [this, round](const std::exception_ptr& error) {
        if (round == contextRound_) {
            pushContextEntry({.id = platform::system::Uuid::random(),
                              .timestamp = std::chrono::system_clock::now(),
                              .text = platform::system::exceptionText(error)});
        }
        setIsLoadingContext(false);
    };
    runInBackground(
        this, [fetch = services_.fetchContext, lines] { return fetch(lines); },
        [this, round](const MeetingContext& context) {
            if (round == contextRound_) {
                pushContextEntry({.id = platform::system::Uuid::random(),
                                  .timestamp = std::chrono::system_clock::now(),
                                  .text = context.context,
                                  .startTime = context.startTime,
                                  .endTime = context.endTime});
            }
            setIsLoadingContext(false);
        },
        failed);
}

void ContentViewModel::pushContextEntry(ContextEntry entry) {
    if (latestContext_) contextHistory_.push_back(*latestContext_);
    latestContext_ = std::move(entry);
    Q_EMIT contextChanged();
}

void ContentViewModel::discardContext() {
    ++contextRound_;
    setContextHistory({});
    setLatestContext(std::nullopt);
}

std::vector<ContextEntry> ContentViewModel::contextNotes() const {
    std::vector<ContextEntry> notes = contextHistory_;
    if (latestContext_) notes.push_back(*latestContext_);
    return notes;
}

} // namespace sorabeni
