/*
 * Presents the app state's transcript lines as rows of a Qt list model. The model holds its own
 * copy of the lines; on a change it compares that copy with the new list and announces either a
 * reset or inserted and changed rows. The speaker order is updated before the copy is replaced,
 * since it takes the labels of both. Whether a row waits for its speaker is not stored: data()
 * works it out from the app state on request.
 */
#include "app/ui/LiveTranscriptModel.hpp"

#include "app/session/AppState.hpp"
#include "app/ui/SpeakerColors.hpp"

#include <QDateTime>

#include <algorithm>

namespace sorabeni {

bool isAwaitingDiarization(const DiarizationStatus& status, bool meetingOpen, const TranscriptLine& line) {
    return status.kind() != DiarizationStatus::Kind::off && meetingOpen &&
           line.source == AudioSource::system && !line.speakerLabel.has_value();
}

QString timeText(std::chrono::system_clock::time_point time) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("HH:mm:ss"));
}

namespace {

std::vector<std::optional<std::string>> speakerOrderKeys(const std::vector<TranscriptLine>& lines) {
    std::vector<std::optional<std::string>> keys;
    keys.reserve(lines.size());
    for (const auto& line : lines) keys.push_back(speakerOrderKey(line.speakerLabel));
    return keys;
}

} // namespace

LiveTranscriptModel::LiveTranscriptModel(AppState& appState, QObject* parent)
    : QAbstractListModel(parent), appState_(appState), lines_(appState.transcriptLines()) {
    updateSpeakerOrder(lines_, false);
    connect(&appState_, &AppState::transcriptLinesChanged, this, &LiveTranscriptModel::linesChanged);
    // Either signal can alter the waiting flag of rows whose lines stay equal, which linesChanged
    // would not notice. With no lines, count() - 1 would be -1 and give an invalid index.
    const auto awaitingChanged = [this] {
        if (!lines_.empty()) Q_EMIT dataChanged(index(0), index(count() - 1), {isAwaitingDiarizationRole});
    };
    connect(&appState_, &AppState::diarizationStatusChanged, this, awaitingChanged);
    connect(&appState_, &AppState::isShownMeetingOpenChanged, this, awaitingChanged);
}

void LiveTranscriptModel::linesChanged() {
    const auto& next = appState_.transcriptLines();
    const auto oldCount = std::ssize(lines_);
    const auto newCount = std::ssize(next);
    const auto sameIds = [&](int64_t n) {
        return std::equal(lines_.begin(), lines_.begin() + n, next.begin(), next.begin() + n,
                          [](const auto& a, const auto& b) { return a.id == b.id; });
    };
    const int64_t common = std::min(oldCount, newCount);
    // True when the old rows are, by id, the start of the new list: A B to A B C keeps them and
    // inserts row 2, while A B to A, or to B C, resets.
    const bool sameRows = sameIds(common) && newCount >= oldCount;
    // Has to run while lines_ still holds the old labels, and before the signals below make views
    // ask for dot colours.
    updateSpeakerOrder(next, sameRows);
    if (!sameRows) {
        beginResetModel();
        lines_ = next;
        endResetModel();
        Q_EMIT countChanged();
        return;
    }
    // The rows both lists hold may have been relabelled or rewritten.
    int64_t firstChanged = -1;
    // Changes in rows 1 and 4 give the single range 1 to 4, unchanged rows between included; -1
    // means no change.
    int64_t lastChanged = -1;
    for (int64_t i = 0; i < common; ++i) {
        if (lines_[i] == next[i]) continue;
        if (firstChanged < 0) firstChanged = i;
        lastChanged = i;
    }
    if (newCount > oldCount) {
        // The last row is inclusive: growing from 3 lines to 5 inserts rows 3 to 4. The assignment
        // also brings new content into older rows, which is announced once the insertion is
        // finished.
        beginInsertRows({}, static_cast<int>(oldCount), static_cast<int>(newCount - 1));
        lines_ = next;
        endInsertRows();
    } else {
        lines_ = next;
    }
    if (firstChanged >= 0) {
        Q_EMIT dataChanged(index(static_cast<int>(firstChanged)), index(static_cast<int>(lastChanged)));
    }
    if (newCount != oldCount) Q_EMIT countChanged();
}

void LiveTranscriptModel::updateSpeakerOrder(const std::vector<TranscriptLine>& next, bool sameRows) {
    // A meeting's lines start empty: its speakers start the palette afresh.
    if (next.empty()) speakerOrder_.clear();
    // When the rows are not the same, old and new positions do not correspond, so an empty list is
    // passed for the old keys.
    speakerOrder_.update(sameRows ? speakerOrderKeys(lines_) : std::vector<std::optional<std::string>>{},
                         speakerOrderKeys(next));
}

int LiveTranscriptModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: a row has no children, so a valid parent gets 0.
    return parent.isValid() ? 0 : count();
}

QVariant LiveTranscriptModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= count()) return {};
    const TranscriptLine& line = lines_[static_cast<size_t>(index.row())];
    switch (role) {
    case lineIdRole:
        return QString::fromStdString(line.id.uuidString());
    case textRole:
        return QString::fromStdString(line.text);
    case displayedLabelRole:
        return QString::fromStdString(shownLabel(line));
    case timeTextRole:
        return timeText(line.timestamp);
    case dotColorRole:
        return speakerColorForLiveLine(line.speakerLabel, line.source, speakerOrder_);
    case isAwaitingDiarizationRole:
        return isAwaitingDiarization(appState_.diarizationStatus(), appState_.isShownMeetingOpen(), line);
    default:
        return {};
    }
}

QHash<int, QByteArray> LiveTranscriptModel::roleNames() const {
    // QML delegates read the roles by these names, so a new role needs an entry here as well as a
    // case in data().
    return {{lineIdRole, "lineId"},
            {textRole, "text"},
            {displayedLabelRole, "displayedLabel"},
            {timeTextRole, "timeText"},
            {dotColorRole, "dotColor"},
            {isAwaitingDiarizationRole, "isAwaitingDiarization"}};
}

} // namespace sorabeni
