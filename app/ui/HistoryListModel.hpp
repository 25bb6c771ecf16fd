#pragma once

// The saved transcripts as the history sidebar and the search overlay list them: the history's
// filtered files, in its order, each with what its row shows worked out here (title, detail
// line, recording mark, re-labelling spinner, selection highlight). Main thread only.

#include "app/transcripts/DesktopLauncher.hpp"
#include "app/transcripts/TranscriptHistory.hpp"

#include <QAbstractListModel>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sorabeni {

class AppState;
class ContentViewModel;

// What one row shows of its file.
struct HistoryRow {
    QString title{};      // the file name less every "_transcript.md"
    QString detailText{}; // empty: no detail line
    bool hasRecording = false;
    bool isRelabelling = false; // the title is among the meetings being labelled again
    bool isSelected = false;    // the selection's id equals the file's
    bool operator==(const HistoryRow&) const = default;
};
[[nodiscard]] HistoryRow historyRow(const TranscriptFile& file, const std::optional<TranscriptFile>& selected,
                                    const std::set<std::string>& rediarizingSessionIds);

class HistoryListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the main window")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        fileIdRole = Qt::UserRole + 1,
        titleRole,
        detailTextRole,
        hasRecordingRole,
        isRelabellingRole,
        isSelectedRole,
    };

    // Every argument must outlive the model.
    HistoryListModel(TranscriptHistory& history, ContentViewModel& viewModel, AppState& appState,
                     const TranscriberSettings& settings, DesktopLauncher& launcher,
                     QObject* parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;
    [[nodiscard]] int count() const { return static_cast<int>(files_.size()); }
    // The row's file; nullopt for a row the list does not hold.
    [[nodiscard]] std::optional<TranscriptFile> file(int row) const;

    // A click on a row: the view model selects its file for the preview.
    Q_INVOKABLE void select(int row);
    // The row's context menu.
    Q_INVOKABLE void openInEditor(int row);
    Q_INVOKABLE void showInFileManager(int row);

Q_SIGNALS:
    void countChanged();

private:
    void reset();
    void rowsChanged(const QList<int>& roles);

    TranscriptHistory& history_;
    ContentViewModel& viewModel_;
    AppState& appState_;
    const TranscriberSettings& settings_;
    DesktopLauncher& launcher_;
    std::vector<TranscriptFile> files_;
};

} // namespace sorabeni
