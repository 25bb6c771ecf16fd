#pragma once

// The search overlay's operations and its one decision: the overlay keeps no state of its own,
// so the query is the history's `searchQuery`, the results are the history list's rows, and
// every way of closing it empties the query again. Main thread only.

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace sorabeni {

class ContentView;
class ContentViewModel;
class HistoryListModel;
class TranscriptHistory;

// The text shown when no transcript is listed: "search.typeToSearch" while the query is
// empty, else "search.noResults".
[[nodiscard]] const char* searchEmptyStateTextId(const QString& query);

class SearchOverlayModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the main window")
    // The catalogue text of the empty result list.
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY emptyTextChanged)

public:
    // Every argument must outlive the model.
    SearchOverlayModel(ContentView& root, TranscriptHistory& history, ContentViewModel& viewModel,
                       HistoryListModel& rows, QObject* parent = nullptr);

    [[nodiscard]] QString emptyText() const;

    // Escape, or a click on the dimmed window: hides the overlay and empties the query.
    Q_INVOKABLE void closeSearch();
    // Return: opens the first result and closes; with no result nothing happens.
    Q_INVOKABLE void submitSearch();
    // A click on a result: opens it and closes.
    Q_INVOKABLE void openSearchResult(int row);
    // The clear button: empties the query; the overlay stays.
    Q_INVOKABLE void clearQuery();

Q_SIGNALS:
    void emptyTextChanged();

private:
    ContentView& root_;
    TranscriptHistory& history_;
    ContentViewModel& viewModel_;
    HistoryListModel& rows_;
};

} // namespace sorabeni
