#pragma once

// The rows of the live transcript list: one per line of the running session, oldest first, with
// everything a row shows worked out here (label, time, dot colour, whether it waits for its
// speaker). Rows keep their place while lines are relabelled: an append inserts, a relabel
// changes rows in place. The meeting's speakers keep their colours from their first line until
// the lines of the next meeting begin.

#include "app/core/SessionTypes.hpp"
#include "app/ui/SpeakerColors.hpp"

#include <QAbstractListModel>
#include <QColor>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <vector>

namespace sorabeni {

class AppState;

// A line waits for its speaker while live labelling is not off and its meeting still takes lines
// (`meetingOpen`: it runs, or its last chunks are still recognised), it came from the system audio
// and it has no label (an empty label counts as one). Once the meeting has closed nothing gives it
// one: it shows as its file does.
[[nodiscard]] bool isAwaitingDiarization(const DiarizationStatus& status, bool meetingOpen,
                                         const TranscriptLine& line);

// "HH:mm:ss" of `time` in the local time zone, 24-hour clock.
[[nodiscard]] QString timeText(std::chrono::system_clock::time_point time);

class LiveTranscriptModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the main window")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        lineIdRole = Qt::UserRole + 1,
        textRole,
        displayedLabelRole,
        timeTextRole,
        dotColorRole,
        isAwaitingDiarizationRole,
    };

    // Follows `appState`, which must outlive the model.
    explicit LiveTranscriptModel(AppState& appState, QObject* parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;
    [[nodiscard]] int count() const { return static_cast<int>(lines_.size()); }

Q_SIGNALS:
    void countChanged();

private:
    void linesChanged();
    // Notes the speakers of `next`, whose rows stood as `lines_` before.
    void updateSpeakerOrder(const std::vector<TranscriptLine>& next, bool sameRows);

    AppState& appState_;
    std::vector<TranscriptLine> lines_;
    SpeakerOrder speakerOrder_;
};

} // namespace sorabeni
