#pragma once

// The main window's state beyond the recording session: the previewed saved transcript (its
// plain lines, timed lines and recording player), the meeting-context answers, and which side
// panels are shown. Main thread only; file reads and rewrites run on the thread pool.

// Qt's headers first: moc cannot read <compare> (through Uuid.hpp) when it meets it before them.
#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/core/ContextEntry.hpp"
#include "app/core/SessionTypes.hpp"
#include "app/services/Analytics.hpp"
#include "app/services/ContextService.hpp"
#include "app/transcripts/RecordingPlayer.hpp"
#include "app/transcripts/TranscriptDisplayLines.hpp"
#include "app/transcripts/TranscriptFileQueues.hpp"
#include "app/transcripts/TranscriptHistory.hpp"
#include "app/ui/SpeakerRenameForm.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sorabeni {

class AppState;

// Splits `text` at every line break ("\n", "\r" and the other Unicode line separators each count
// as one), keeping empty pieces: an empty text gives one empty line.
[[nodiscard]] QStringList splitFileLines(const QString& text);

// What the view model needs from outside; each function may be empty for its default.
struct ContentViewModelServices {
    // Opens a session's recording; throws when it cannot. Default: a RecordingPlayer on the
    // sound server's output.
    std::function<std::unique_ptr<RecordingPlayer>(const std::filesystem::path& sessionDir)> makePlayer;
    // Asks the backend for the meeting context of the last lines. Blocks; runs on the thread
    // pool. Default: ContextService with the last 30 lines.
    std::function<MeetingContext(const std::vector<TranscriptLine>& lines)> fetchContext;
    // Hands files to other applications (the editor, the file manager). Default: the desktop's.
    std::shared_ptr<DesktopLauncher> launcher;
};

class ContentViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the main window")
    Q_PROPERTY(bool hasSelectedFile READ hasSelectedFile NOTIFY selectedFileChanged)
    Q_PROPERTY(QStringList selectedFileLines READ selectedFileLines NOTIFY selectedFileLinesChanged)
    Q_PROPERTY(QObject* inlinePlayer READ inlinePlayerObject NOTIFY inlinePlayerChanged)
    Q_PROPERTY(bool isLoadingContext READ isLoadingContext NOTIFY isLoadingContextChanged)
    Q_PROPERTY(bool hasLatestContext READ hasLatestContext NOTIFY contextChanged)
    Q_PROPERTY(QString latestContextText READ latestContextText NOTIFY contextChanged)
    Q_PROPERTY(QVariantList contextHistoryCards READ contextHistoryCards NOTIFY contextChanged)
    Q_PROPERTY(QString contextFailureText READ contextFailureText NOTIFY contextFailureChanged)
    Q_PROPERTY(bool hasContextFailure READ hasContextFailure NOTIFY contextFailureChanged)
    Q_PROPERTY(bool showSidebar READ showSidebar WRITE setShowSidebar NOTIFY showSidebarChanged)
    Q_PROPERTY(bool showContextTab READ showContextTab WRITE setShowContextTab NOTIFY showContextTabChanged)
    Q_PROPERTY(DetailPane detailPane READ detailPane NOTIFY detailPaneChanged)

public:
    // What the detail area beside the sidebar shows; QML compares them by name
    // (`ContentViewModel.DetailPane.live`).
    enum class DetailPane { context, live, filePreview };
    Q_ENUM(DetailPane)

    // `queues` carry every rewrite of a saved transcript and `analytics` the usage event; both
    // must outlive the view model.
    ContentViewModel(TranscriptFileQueues& queues, Analytics& analytics,
                     ContentViewModelServices services = {}, QObject* parent = nullptr);
    ~ContentViewModel() override;

    [[nodiscard]] const std::optional<TranscriptFile>& selectedFile() const { return selectedFile_; }
    [[nodiscard]] bool hasSelectedFile() const { return selectedFile_.has_value(); }
    [[nodiscard]] const QStringList& selectedFileLines() const { return selectedFileLines_; }
    [[nodiscard]] RecordingPlayer* inlinePlayer() const { return inlinePlayer_.get(); }
    [[nodiscard]] QObject* inlinePlayerObject() const { return inlinePlayer_.get(); }
    [[nodiscard]] const std::vector<TranscriptDisplayLine>& inlineTranscriptLines() const {
        return inlineTranscriptLines_;
    }
    [[nodiscard]] const std::optional<ContextEntry>& latestContext() const { return latestContext_; }
    [[nodiscard]] const std::vector<ContextEntry>& contextHistory() const { return contextHistory_; }
    [[nodiscard]] bool isLoadingContext() const { return isLoadingContext_; }
    [[nodiscard]] bool hasLatestContext() const { return latestContext_.has_value(); }
    [[nodiscard]] QString latestContextText() const;
    // The context tab's cards, newest first.
    [[nodiscard]] QVariantList contextHistoryCards() const;
    // Why the last request failed (contextFailureText of MeetingContextPanel); empty after a
    // request that did not fail, a dismissal or the meeting's end.
    [[nodiscard]] const QString& contextFailureText() const { return contextFailureText_; }
    [[nodiscard]] bool hasContextFailure() const { return !contextFailureText_.isEmpty(); }
    [[nodiscard]] bool showSidebar() const { return showSidebar_; }
    [[nodiscard]] bool showContextTab() const { return showContextTab_; }
    // The context tab while it is open, else the preview of a chosen file, else the live
    // transcript.
    [[nodiscard]] DetailPane detailPane() const;

    void setShowSidebar(bool value);
    void setShowContextTab(bool value);
    void setLatestContext(std::optional<ContextEntry> value);
    void setContextHistory(std::vector<ContextEntry> value);
    // The card's dismiss button: the latest answer goes, without joining the history.
    Q_INVOKABLE void dismissLatestContext() { setLatestContext(std::nullopt); }
    // The tab's clear button: the earlier answers go; the latest stays.
    Q_INVOKABLE void clearContextHistory() { setContextHistory({}); }
    // The failure card's dismiss button.
    Q_INVOKABLE void dismissContextFailure() { setContextFailureText({}); }
    // Clears the selection (the context panel replaces the preview) and pauses its player.
    void clearSelectedFile();

    // Shows `file` in the preview: the old player is stopped, a new one made for its recording
    // (none when it has none or it cannot be opened), and its lines are read in the background.
    // A read that ends after a later selection is dropped.
    void selectFile(const TranscriptFile& file);
    // Reads the previewed transcript's lines again, after something else rewrote the file (the
    // relabelling after a meeting); the player stays, and one that could not be made before is
    // tried again.
    void reloadSelectedFile();
    // The history listed its files again: the selection takes its entry's new values, and a
    // preview without a player gets one when the recording is there now (a meeting's tracks are
    // converted after its end); its lines are read again only then.
    void refreshSelectedFile(const std::vector<TranscriptFile>& listed);
    // A recording was finished: a preview whose recording could not be played yet (a track still
    // being written) gets its player when it plays now; its lines are read again only then.
    void retryPlayer();
    // Stops the player and clears the selection and its lines.
    Q_INVOKABLE void closePreview();
    // Renames a speaker of the previewed transcript: the lines on screen at once, the file in
    // the background through its write queue, or through `appState` when the file is the open
    // session's (a single line is then found among the live lines by its time, label and text).
    // A name a transcript line cannot carry (isWritableLabel) renames nothing. Once the file
    // holds the rename, selectedFileRenamed follows.
    void renameSpeakerInFile(const std::string& currentLabel, const std::string& newName,
                             RenameApplyScope scope, platform::system::Uuid lineId, AppState& appState);
    // Asks for the meeting context of `lines`; one request at a time, later calls meanwhile are
    // dropped. The answer becomes the latest entry. A failure, or an answer without any text, is
    // no context: it shows as contextFailureText and joins no notes.
    void requestContext(const std::vector<TranscriptLine>& lines);
    // The earlier answers, then the latest one.
    [[nodiscard]] std::vector<ContextEntry> contextNotes() const;
    // When a meeting ends: its answers and failure go, and so does the answer of a request still
    // running, which would otherwise become a note of the next meeting.
    void discardContext();

Q_SIGNALS:
    void selectedFileChanged();
    void selectedFileLinesChanged();
    void inlinePlayerChanged();
    void inlineTranscriptLinesChanged();
    // A rename from the preview reached its file (or was dropped there).
    void selectedFileRenamed();
    void isLoadingContextChanged();
    void showSidebarChanged();
    void showContextTabChanged();
    // Follows selectedFileChanged and showContextTabChanged.
    void detailPaneChanged();
    // latestContext or contextHistory changed.
    void contextChanged();
    void contextFailureChanged();

private:
    void stopPlayer();
    // Makes the selection's player when it has none and its entry names a recording; returns
    // whether one was made.
    bool makeMissingPlayer();
    // Reads the selected file's lines in the background; they are shown unless `selection` is
    // no longer the latest.
    void loadLines(uint64_t selection);
    void pushContextEntry(ContextEntry entry);
    void setIsLoadingContext(bool value);
    void setContextFailureText(const QString& value);
    // The file writes of a rename in a transcript that no session has open, in the background on
    // the file's write queue: one line (`rename` finds the clicked one), or every line of the
    // speaker, with the file's lines still waiting for the disk.
    void rewriteOneLabelInFile(const std::string& path, std::function<bool(TranscriptDocument&)> rename);
    void rewriteAllLabelsInFile(const std::string& path, std::function<bool(TranscriptDocument&)> rename);

    TranscriptFileQueues& queues_;
    Analytics& analytics_;
    ContentViewModelServices services_;

    std::optional<TranscriptFile> selectedFile_;
    QStringList selectedFileLines_;
    std::unique_ptr<RecordingPlayer> inlinePlayer_;
    std::vector<TranscriptDisplayLine> inlineTranscriptLines_;
    std::optional<ContextEntry> latestContext_;
    std::vector<ContextEntry> contextHistory_;
    bool isLoadingContext_ = false;
    QString contextFailureText_;
    bool showSidebar_ = false;
    bool showContextTab_ = false;
    // Counts selections, so a late load of an earlier one is recognised.
    uint64_t selection_ = 0;
    // Counts discards, so an answer to a request made before one is recognised.
    uint64_t contextRound_ = 0;
};

} // namespace sorabeni
