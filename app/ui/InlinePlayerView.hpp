#pragma once

// The rules of the saved-session player: the transport bar's time texts and slider range, and
// the transcript list below it, whose active line follows playback and whose lines seek to
// where they start.

// Qt's headers first: moc cannot read <compare> (through Uuid.hpp) when it meets it before them.
#include <QAbstractListModel>
#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "app/transcripts/RecordingPlayer.hpp"
#include "app/transcripts/TranscriptDisplayLines.hpp"
#include "app/ui/SpeakerColors.hpp"
#include "platform/system/Uuid.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace sorabeni {

// "MM:SS" of whole seconds, truncated toward zero; minutes are not wrapped into hours (3725
// gives "62:05"). Negative, infinite and NaN values give "00:00"; huge values are clamped
// before the integer conversion.
[[nodiscard]] QString formatMinutesSeconds(double seconds);

// The upper end of the seek slider: the duration, or 0.01 when it is 0.01 or less (or NaN), so
// the range is never empty.
[[nodiscard]] double seekSliderUpperBound(double duration);

// Where a line starts: a spoken line 5 seconds before its offset (where its chunk ended), a line
// naming untranscribed seconds at its offset (where they begin); never before 0 (0 for NaN). A
// click on the line seeks here and the time beside it shows it.
[[nodiscard]] double lineStartTime(const TranscriptDisplayLine& line);

// The lines in the order the list shows them: by where they start (lineStartTime), lines of one
// start in file order. A file's order may step back: while a meeting is filled in from its
// recording, a naming line carries its stretch's start and the spoken line written after it the
// end of an earlier chunk.
[[nodiscard]] std::vector<TranscriptDisplayLine> inPlayingOrder(std::vector<TranscriptDisplayLine> lines);

// The line being heard at `currentTime`: scanning from the last line back, the first whose start
// (as lineStartTime, not clamped) is not after `currentTime`. The list need not be sorted; among
// equal starts the later line wins. Absent when no line qualifies.
[[nodiscard]] std::optional<platform::system::Uuid> activeLineID(std::span<const TranscriptDisplayLine> lines,
                                                                 double currentTime);
// The same line's place in `lines`.
[[nodiscard]] std::optional<std::size_t> activeLineIndex(std::span<const TranscriptDisplayLine> lines,
                                                         double currentTime);

// The label shown beside a saved line: its label as stored when not empty, else "—".
[[nodiscard]] QString displayLabel(const TranscriptDisplayLine& line);

// Whether a click on the line's speaker opens the rename popover: only with a rename handler,
// never for a line shown as "—", and never for a line naming untranscribed seconds, whose label
// names no speaker and is how the program finds those lines again.
[[nodiscard]] bool canRename(const TranscriptDisplayLine& line, bool hasRenameHandler);

// How a row of the saved lines draws its line. A speaker's line has the speaker's dot and a name
// cut to the column's width. A line naming untranscribed seconds is a notice, not a speaker: no
// dot, and its label wrapped onto a second line rather than cut, in the secondary colour, as its
// text is.
struct SavedRowLook {
    std::optional<QColor> dotColor; // none: no dot
    QColor labelColor;
    bool labelWraps = false;
    QColor textColor;
    bool operator==(const SavedRowLook&) const = default;
};
// `order` holds the file's speakers (see InlineTranscriptListModel).
[[nodiscard]] SavedRowLook savedRowLook(const TranscriptDisplayLine& line, const SpeakerOrder& order);

// The transport bar of a saved session's recording. Everything it shows is read from the player
// and every action calls the player; its own state is the slider's position during a drag.
class InlinePlayerBarModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* player READ playerObject WRITE setPlayer NOTIFY changed)
    Q_PROPERTY(bool isPlaying READ isPlaying NOTIFY changed)
    Q_PROPERTY(QString playSymbol READ playSymbol NOTIFY changed)
    Q_PROPERTY(QString elapsedText READ elapsedText NOTIFY changed)
    Q_PROPERTY(QString durationText READ durationText NOTIFY changed)
    Q_PROPERTY(double sliderUpperBound READ sliderUpperBound NOTIFY changed)
    Q_PROPERTY(double sliderValue READ sliderValue NOTIFY changed)
    Q_PROPERTY(bool hasMicTrack READ hasMicTrack NOTIFY changed)
    Q_PROPERTY(bool hasSystemTrack READ hasSystemTrack NOTIFY changed)
    Q_PROPERTY(bool micMuted READ micMuted NOTIFY changed)
    Q_PROPERTY(bool systemMuted READ systemMuted NOTIFY changed)
    Q_PROPERTY(QString micSymbol READ micSymbol NOTIFY changed)
    Q_PROPERTY(QString systemSymbol READ systemSymbol NOTIFY changed)

public:
    // The recording whose mute flag a toggle flips.
    enum class Track { microphone, system };
    Q_ENUM(Track)

    explicit InlinePlayerBarModel(QObject* parent = nullptr) : QObject(parent) {}

    [[nodiscard]] QObject* playerObject() const { return player_.data(); }
    // A RecordingPlayer, or null; the drag position is dropped with the old player.
    void setPlayer(QObject* player);
    [[nodiscard]] std::optional<double> dragSeekTime() const { return dragSeekTime_; }

    [[nodiscard]] bool isPlaying() const;
    [[nodiscard]] QString playSymbol() const;
    // The player's time, also while the slider is dragged.
    [[nodiscard]] QString elapsedText() const;
    [[nodiscard]] QString durationText() const;
    [[nodiscard]] double sliderUpperBound() const;
    // The dragged position while there is one, else the player's time.
    [[nodiscard]] double sliderValue() const;
    [[nodiscard]] bool hasMicTrack() const;
    [[nodiscard]] bool hasSystemTrack() const;
    [[nodiscard]] bool micMuted() const;
    [[nodiscard]] bool systemMuted() const;
    [[nodiscard]] QString micSymbol() const;
    [[nodiscard]] QString systemSymbol() const;

    Q_INVOKABLE void togglePlayback();
    // Ten seconds from the player's time; the player clamps.
    Q_INVOKABLE void skipBack();
    Q_INVOKABLE void skipForward();
    // Flips the track's mute flag; the player sets its volume at once and it plays on in step.
    Q_INVOKABLE void toggleMute(Track track);
    // Every movement of the knob: remembered, nothing sent to the player.
    Q_INVOKABLE void sliderMoved(double seconds);
    // The end of a drag seeks once to where the knob was let go.
    Q_INVOKABLE void seekSliderEditingChanged(bool editing);

Q_SIGNALS:
    void changed();

private:
    QPointer<RecordingPlayer> player_;
    std::optional<double> dragSeekTime_;
};

// The timed lines of the previewed transcript, one row each in playing order (inPlayingOrder),
// with what a row shows and whether it is the line being heard. The active line follows the
// player's time, and after a click it is the row clicked, also among rows of one start;
// `activeLineMoved` tells the list to bring it to the middle, and is not sent when lines or
// player are replaced.
class InlineTranscriptListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the main window")
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(int activeRow READ activeRow NOTIFY activeRowChanged)

public:
    enum Role {
        lineIdRole = Qt::UserRole + 1,
        textRole,
        displayLabelRole,
        timeTextRole,
        dotColorRole,
        showsDotRole,
        labelColorRole,
        labelWrapsRole,
        textColorRole,
        canRenameRole,
        isActiveRole,
    };

    explicit InlineTranscriptListModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;
    [[nodiscard]] int count() const { return static_cast<int>(lines_.size()); }
    // -1 while no line is being heard.
    [[nodiscard]] int activeRow() const { return activeRow_; }

    // New lines, in any order: rows change in place while the lines are the same ones (a rename),
    // else the list is rebuilt.
    void setLines(std::vector<TranscriptDisplayLine> lines);
    // The player whose time the active line follows; null for none.
    void setPlayer(RecordingPlayer* player);

    // A click on a line's text: playback goes to where the line starts, and the row is the one
    // highlighted.
    Q_INVOKABLE void seekToRow(int row);

Q_SIGNALS:
    void countChanged();
    void activeRowChanged();
    // The active line changed with playback and is present.
    void activeLineMoved(int row);

private:
    [[nodiscard]] int findActiveRow() const;
    // Returns whether the row changed.
    bool updateActiveRow();

    std::vector<TranscriptDisplayLine> lines_;
    // The file's speakers in order of their first line, as the live list gave them colours.
    SpeakerOrder speakerOrder_;
    QPointer<RecordingPlayer> player_;
    QMetaObject::Connection timeConnection_;
    int activeRow_ = -1;
    // The row last clicked: while playback is among the rows of its start, it is the active one,
    // not the last of them.
    std::optional<int> clickedRow_;
};

} // namespace sorabeni
