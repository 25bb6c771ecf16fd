/*
 * Works out what a saved session's transport bar and transcript list show, and turns clicks and
 * drags into calls on one RecordingPlayer. Free functions turn a line's offset into its start,
 * order the lines and pick the one being heard; the list model builds its texts, colours and
 * highlight from them. Player signals reach the bar as one `changed` signal, after which its
 * properties are read afresh, and reach the list through a time connection that recomputes the
 * active row. Both models hold the player in a QPointer and drop the old connections before taking
 * another.
 */
#include "app/ui/InlinePlayerView.hpp"

#include "app/core/Theme.hpp"
#include "app/ui/SpeakerColors.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace sorabeni {
namespace {

constexpr double kLeadInSeconds = 5;
constexpr double kSkipSeconds = 10;
// Far beyond any recording, and exactly convertible to int64_t.
constexpr double kMaxShownSeconds = 1e15;
const QString kNoLabel = QStringLiteral("—");

// A naming line's label is no speaker's: it takes no place, so the speakers keep their colours.
std::vector<std::optional<std::string>> speakerOrderKeys(const std::vector<TranscriptDisplayLine>& lines) {
    // One key for each line, none skipped, so that the old and new lists setLines hands over for
    // the same lines match index by index.
    std::vector<std::optional<std::string>> keys;
    keys.reserve(lines.size());
    for (const auto& line : lines)
        keys.push_back(line.namesUntranscribed ? std::nullopt : speakerOrderKey(line.speakerLabel));
    return keys;
}

// A spoken line's time is where its chunk ended, a naming line's where its stretch begins.
double unclampedStart(const TranscriptDisplayLine& line) {
    // May be negative: a spoken line at 3 starts at -2, so it already counts as started at time 0.
    // A NaN offset stays NaN here.
    return line.namesUntranscribed ? line.offset : line.offset - kLeadInSeconds;
}

} // namespace

QString formatMinutesSeconds(double seconds) {
    // isfinite catches NaN, which the comparison with 0 would let through.
    if (!std::isfinite(seconds) || seconds < 0) return QStringLiteral("00:00");
    // The clamp comes before the cast because converting a double that int64_t cannot hold is
    // undefined. 1e300 becomes 1e15, which is 16666666666666 minutes and 40 seconds.
    const auto whole = static_cast<std::int64_t>(std::min(seconds, kMaxShownSeconds));
    return QString::asprintf("%02lld:%02lld", static_cast<long long>(whole / 60),
                             static_cast<long long>(whole % 60));
}

double seekSliderUpperBound(double duration) {
    // NaN fails the comparison and so takes the lower bound as well; std::max could pass it on,
    // depending on the order of its arguments.
    return duration > 0.01 ? duration : 0.01;
}

double lineStartTime(const TranscriptDisplayLine& line) {
    const double start = unclampedStart(line);
    // Written so that NaN falls to 0: inPlayingOrder sorts by this value, and a NaN among the keys
    // would break the ordering std::stable_sort requires.
    return start > 0 ? start : 0;
}

std::vector<TranscriptDisplayLine> inPlayingOrder(std::vector<TranscriptDisplayLine> lines) {
    // The clamped start is the key, so spoken lines at 3 and 4 both count as 0 and keep the order
    // they came in.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const auto& a, const auto& b) { return lineStartTime(a) < lineStartTime(b); });
    return lines;
}

std::optional<std::size_t> activeLineIndex(std::span<const TranscriptDisplayLine> lines, double currentTime) {
    for (auto index = lines.size(); index-- > 0;) {
        if (unclampedStart(lines[index]) <= currentTime) return index;
    }
    return std::nullopt;
}

std::optional<platform::system::Uuid> activeLineID(std::span<const TranscriptDisplayLine> lines,
                                                   double currentTime) {
    const auto index = activeLineIndex(lines, currentTime);
    if (!index) return std::nullopt;
    return lines[*index].id;
}

QString displayLabel(const TranscriptDisplayLine& line) {
    if (!line.speakerLabel || line.speakerLabel->empty()) return kNoLabel;
    return QString::fromStdString(*line.speakerLabel);
}

bool canRename(const TranscriptDisplayLine& line, bool hasRenameHandler) {
    // Comparing the shown text refuses a missing label, an empty one and a stored "—" with one
    // test.
    return hasRenameHandler && !line.namesUntranscribed && displayLabel(line) != kNoLabel;
}

SavedRowLook savedRowLook(const TranscriptDisplayLine& line, const SpeakerOrder& order) {
    if (line.namesUntranscribed) {
        return {.dotColor = std::nullopt,
                .labelColor = theme::secondaryText(),
                .labelWraps = true,
                .textColor = theme::secondaryText()};
    }
    return {.dotColor = speakerColorForDisplayLine(line, order),
            .labelColor = theme::primaryText(),
            .labelWraps = false,
            .textColor = theme::primaryText()};
}

void InlinePlayerBarModel::setPlayer(QObject* player) {
    // Gives null for an object of another type, which then clears the player.
    auto* recording = qobject_cast<RecordingPlayer*>(player);
    if (recording == player_) return;
    if (player_) disconnect(player_, nullptr, this, nullptr);
    player_ = recording;
    dragSeekTime_.reset();
    if (player_) {
        for (const auto signal : {&RecordingPlayer::currentTimeChanged, &RecordingPlayer::isPlayingChanged,
                                  &RecordingPlayer::micMutedChanged, &RecordingPlayer::systemMutedChanged}) {
            connect(player_, signal, this, &InlinePlayerBarModel::changed);
        }
        // Qt clears QPointers before it emits destroyed, so the properties read again then already
        // see no player.
        connect(player_, &QObject::destroyed, this, &InlinePlayerBarModel::changed);
    }
    Q_EMIT changed();
}

bool InlinePlayerBarModel::isPlaying() const {
    return player_ && player_->isPlaying();
}

QString InlinePlayerBarModel::playSymbol() const {
    return isPlaying() ? QStringLiteral("pause.circle.fill") : QStringLiteral("play.circle.fill");
}

QString InlinePlayerBarModel::elapsedText() const {
    return formatMinutesSeconds(player_ ? player_->currentTime() : 0);
}

QString InlinePlayerBarModel::durationText() const {
    return formatMinutesSeconds(player_ ? player_->duration() : 0);
}

double InlinePlayerBarModel::sliderUpperBound() const {
    return seekSliderUpperBound(player_ ? player_->duration() : 0);
}

double InlinePlayerBarModel::sliderValue() const {
    // Takes precedence so that time updates during playback do not pull the knob away from where
    // it is being dragged.
    if (dragSeekTime_) return *dragSeekTime_;
    return player_ ? player_->currentTime() : 0;
}

bool InlinePlayerBarModel::hasMicTrack() const {
    return player_ && player_->hasMicTrack();
}

bool InlinePlayerBarModel::hasSystemTrack() const {
    return player_ && player_->hasSystemTrack();
}

bool InlinePlayerBarModel::micMuted() const {
    return player_ && player_->micMuted();
}

bool InlinePlayerBarModel::systemMuted() const {
    return player_ && player_->systemMuted();
}

QString InlinePlayerBarModel::micSymbol() const {
    return micMuted() ? QStringLiteral("mic.slash.fill") : QStringLiteral("mic.fill");
}

QString InlinePlayerBarModel::systemSymbol() const {
    return systemMuted() ? QStringLiteral("speaker.slash.fill") : QStringLiteral("speaker.wave.2.fill");
}

void InlinePlayerBarModel::togglePlayback() {
    if (!player_) return;
    if (player_->isPlaying()) {
        player_->pause();
    } else {
        player_->play();
    }
}

void InlinePlayerBarModel::skipBack() {
    if (player_) player_->seek(player_->currentTime() - kSkipSeconds);
}

void InlinePlayerBarModel::skipForward() {
    if (player_) player_->seek(player_->currentTime() + kSkipSeconds);
}

void InlinePlayerBarModel::toggleMute(Track track) {
    if (!player_) return;
    if (track == Track::microphone)
        player_->setMicMuted(!player_->micMuted());
    else
        player_->setSystemMuted(!player_->systemMuted());
}

void InlinePlayerBarModel::sliderMoved(double seconds) {
    dragSeekTime_ = seconds;
    Q_EMIT changed();
}

void InlinePlayerBarModel::seekSliderEditingChanged(bool editing) {
    // The start of a drag needs no work, as sliderMoved records the position, and a release
    // without a recorded position, such as a second one, seeks nowhere.
    if (editing || !dragSeekTime_) return;
    // Seek first, then let go: the knob stays where it was released.
    if (player_) player_->seek(*dragSeekTime_);
    dragSeekTime_.reset();
    Q_EMIT changed();
}

int InlineTranscriptListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

QVariant InlineTranscriptListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
    const TranscriptDisplayLine& line = lines_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case lineIdRole:
        return QString::fromStdString(line.id.uuidString());
    case textRole:
        return QString::fromStdString(line.text);
    case displayLabelRole:
        return displayLabel(line);
    case timeTextRole:
        return formatMinutesSeconds(lineStartTime(line));
    case dotColorRole:
        // Gives a valid colour even without a dot; showsDotRole tells the two cases apart.
        return savedRowLook(line, speakerOrder_).dotColor.value_or(QColor(Qt::transparent));
    case showsDotRole:
        return savedRowLook(line, speakerOrder_).dotColor.has_value();
    case labelColorRole:
        return savedRowLook(line, speakerOrder_).labelColor;
    case labelWrapsRole:
        return savedRowLook(line, speakerOrder_).labelWraps;
    case textColorRole:
        return savedRowLook(line, speakerOrder_).textColor;
    case canRenameRole:
        // The preview always hands the list its rename handler.
        return canRename(line, true);
    case isActiveRole:
        return index.row() == activeRow_;
    default:
        return {};
    }
}

QHash<int, QByteArray> InlineTranscriptListModel::roleNames() const {
    return {{lineIdRole, "lineId"},
            {textRole, "text"},
            {displayLabelRole, "displayLabel"},
            {timeTextRole, "timeText"},
            {dotColorRole, "dotColor"},
            {showsDotRole, "showsDot"},
            {labelColorRole, "labelColor"},
            {labelWrapsRole, "labelWraps"},
            {textColorRole, "textColor"},
            {canRenameRole, "canRename"},
            {isActiveRole, "isActive"}};
}

int InlineTranscriptListModel::findActiveRow() const {
    if (!player_) return -1;
    const auto index = activeLineIndex(lines_, player_->currentTime());
    if (!index) return -1;
    // With two rows starting at 1.2 s, activeLineIndex finds the second, and this hands the
    // highlight to the first if that was the one clicked. The clicked index is in range because
    // setLines drops it when the list is rebuilt.
    if (clickedRow_ &&
        lineStartTime(lines_[static_cast<std::size_t>(*clickedRow_)]) == lineStartTime(lines_[*index]))
        return *clickedRow_;
    return static_cast<int>(*index);
}

bool InlineTranscriptListModel::updateActiveRow() {
    const int row = findActiveRow();
    // Playback left the clicked row's start: a later return there is no click.
    if (clickedRow_ && row != *clickedRow_) clickedRow_.reset();
    if (row == activeRow_) return false;
    const int old = activeRow_;
    // Stored before the signals, since a view may read isActiveRole while handling them.
    activeRow_ = row;
    if (old >= 0 && old < count()) Q_EMIT dataChanged(index(old), index(old), {isActiveRole});
    if (row >= 0) Q_EMIT dataChanged(index(row), index(row), {isActiveRole});
    Q_EMIT activeRowChanged();
    return true;
}

void InlineTranscriptListModel::setLines(std::vector<TranscriptDisplayLine> lines) {
    lines = inPlayingOrder(std::move(lines));
    const bool sameLines = std::equal(lines.begin(), lines.end(), lines_.begin(), lines_.end(),
                                      [](const auto& a, const auto& b) { return a.id == b.id; });
    if (sameLines) {
        // Needs the keys of both lists, so it runs before lines_ is replaced.
        speakerOrder_.update(speakerOrderKeys(lines_), speakerOrderKeys(lines));
        lines_ = std::move(lines);
        if (!lines_.empty()) Q_EMIT dataChanged(index(0), index(count() - 1));
        return;
    }
    const int oldCount = count();
    beginResetModel();
    lines_ = std::move(lines);
    // Must go before findActiveRow, which would use it as an index into the new, possibly shorter,
    // list.
    clickedRow_.reset();
    speakerOrder_.clear();
    speakerOrder_.update({}, speakerOrderKeys(lines_));
    // Set inside the reset, so views that reload at its end find the row that belongs to the new
    // lines.
    activeRow_ = findActiveRow();
    endResetModel();
    // Sent even if the number is unchanged, as the row may now hold another line.
    Q_EMIT activeRowChanged();
    if (oldCount != count()) Q_EMIT countChanged();
}

void InlineTranscriptListModel::setPlayer(RecordingPlayer* player) {
    disconnect(timeConnection_);
    player_ = player;
    clickedRow_.reset();
    if (player_) {
        timeConnection_ = connect(player_, &RecordingPlayer::currentTimeChanged, this, [this] {
            if (updateActiveRow() && activeRow_ >= 0) Q_EMIT activeLineMoved(activeRow_);
        });
    }
    updateActiveRow();
}

void InlineTranscriptListModel::seekToRow(int row) {
    if (!player_ || row < 0 || row >= count()) return;
    // Recorded before the seek, because the player may report the new time from within it, and the
    // handler then needs to know of the click. If that already moved the highlight, the check
    // after the seek finds no change, so activeLineMoved is sent once.
    clickedRow_ = row;
    player_->seek(lineStartTime(lines_[static_cast<std::size_t>(row)]));
    // A seek to the time the player is at moves no time, but may move the highlight.
    if (updateActiveRow() && activeRow_ >= 0) Q_EMIT activeLineMoved(activeRow_);
}

} // namespace sorabeni
