/*
 * Lists the history's filtered files as rows for Qt views. The model keeps its own copy of the
 * files, refreshed by reset() when the history or its query changes; what a row shows is worked
 * out on request in data(), from that copy and the current selection and relabelling state. A
 * change of selection or relabelling therefore needs no new copy, only a dataChanged signal.
 */
#include "app/ui/HistoryListModel.hpp"

#include "app/session/AppState.hpp"
#include "app/ui/ContentViewModel.hpp"
#include "app/ui/TranscriptRowText.hpp"

#include <algorithm>

namespace sorabeni {

HistoryRow historyRow(const TranscriptFile& file, const std::optional<TranscriptFile>& selected,
                      const std::set<std::string>& rediarizingSessionIds) {
    HistoryRow row;
    row.title = transcriptTitle(file.fileName);
    row.detailText = transcriptDetailText(file);
    row.hasRecording = file.recordingDir.has_value();
    // The set is matched against the title, not the id or file name: "a_transcript.md" is looked
    // up as "a".
    row.isRelabelling = rediarizingSessionIds.contains(row.title.toStdString());
    row.isSelected = selected.has_value() && selected->id == file.id;
    return row;
}

// The files are copied in the initializer list, so the model has its rows before the first signal
// arrives.
HistoryListModel::HistoryListModel(TranscriptHistory& history, ContentViewModel& viewModel,
                                   AppState& appState, const TranscriberSettings& settings,
                                   DesktopLauncher& launcher, QObject* parent)
    : QAbstractListModel(parent), history_(history), viewModel_(viewModel), appState_(appState),
      settings_(settings), launcher_(launcher), files_(history.filteredFiles()) {
    connect(&history_, &TranscriptHistory::filesChanged, this, &HistoryListModel::reset);
    connect(&history_, &TranscriptHistory::searchQueryChanged, this, &HistoryListModel::reset);
    connect(&viewModel_, &ContentViewModel::selectedFileChanged, this,
            [this] { rowsChanged({isSelectedRole}); });
    connect(&appState_, &AppState::rediarizingSessionIdsChanged, this,
            [this] { rowsChanged({isRelabellingRole}); });
}

void HistoryListModel::reset() {
    std::vector<TranscriptFile> next = history_.filteredFiles();
    // The ids are compared in order and the lengths must match too. Going from {a, b} to {b, a} is
    // thus a full reset, though the count stays 2 and countChanged is not sent.
    const bool sameRows = std::equal(files_.begin(), files_.end(), next.begin(), next.end(),
                                     [](const auto& a, const auto& b) { return a.id == b.id; });
    if (sameRows) {
        // The same transcripts with new contents (a preview or summary rewritten): the rows change
        // in place, so a reader scrolled down a long history stays where they are.
        files_ = std::move(next);
        // An empty role list tells the views that any role may have changed.
        rowsChanged({});
        return;
    }
    const int before = count();
    // The files are swapped between the two reset calls, so views drop their old indexes before
    // the rows they point at are gone.
    beginResetModel();
    files_ = std::move(next);
    endResetModel();
    if (count() != before) Q_EMIT countChanged();
}

void HistoryListModel::rowsChanged(const QList<int>& roles) {
    // With no rows the last index would be index(-1), which is invalid.
    if (!files_.empty()) Q_EMIT dataChanged(index(0), index(count() - 1), roles);
}

int HistoryListModel::rowCount(const QModelIndex& parent) const {
    // A flat list: a row has no children, and only the invalid root index has rows.
    return parent.isValid() ? 0 : count();
}

std::optional<TranscriptFile> HistoryListModel::file(int row) const {
    if (row < 0 || row >= count()) return std::nullopt;
    return files_[static_cast<size_t>(row)];
}

QVariant HistoryListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= count()) return {};
    const TranscriptFile& file = files_[static_cast<size_t>(index.row())];
    // The id needs neither the selection nor the relabelling set, so it is answered before the row
    // is worked out.
    if (role == fileIdRole) return QString::fromStdString(file.id);
    const HistoryRow row = historyRow(file, viewModel_.selectedFile(), appState_.rediarizingSessionIds());
    switch (role) {
    case titleRole:
        return row.title;
    case detailTextRole:
        return row.detailText;
    case hasRecordingRole:
        return row.hasRecording;
    case isRelabellingRole:
        return row.isRelabelling;
    case isSelectedRole:
        return row.isSelected;
    default:
        return {};
    }
}

QHash<int, QByteArray> HistoryListModel::roleNames() const {
    return {{fileIdRole, "fileId"},
            {titleRole, "title"},
            {detailTextRole, "detailText"},
            {hasRecordingRole, "hasRecording"},
            {isRelabellingRole, "isRelabelling"},
            {isSelectedRole, "isSelected"}};
}

// The file is a copy, so it stays whole even if selecting it leads back into this model through
// its signals.
void HistoryListModel::select(int row) {
    if (const auto chosen = file(row)) viewModel_.selectFile(*chosen);
}

void HistoryListModel::openInEditor(int row) {
    const auto chosen = file(row);
    // A row outside the list returns before the status is touched, so an earlier launch failure
    // stays shown.
    if (!chosen) return;
    // A failure of an earlier try no longer holds; one of this try comes back through the launcher.
    appState_.setStatusCondition(StatusCondition::launch, {});
    chosen->openInEditor(settings_, launcher_);
}

void HistoryListModel::showInFileManager(int row) {
    const auto chosen = file(row);
    if (!chosen) return;
    appState_.setStatusCondition(StatusCondition::launch, {});
    revealInFileManager(chosen->id, launcher_, *this);
}

} // namespace sorabeni
