/*
 * Carries out the search overlay's actions by driving the window, the history and the view model,
 * which it holds by reference. Opening a result selects its file and then goes through the same
 * closing step as Escape. The empty-list text is looked up on each read from the history's current
 * query.
 */
#include "app/ui/SearchOverlayModel.hpp"

#include "app/ui/ContentView.hpp"

namespace sorabeni {

const char* searchEmptyStateTextId(const QString& query) {
    return query.isEmpty() ? "search.typeToSearch" : "search.noResults";
}

SearchOverlayModel::SearchOverlayModel(ContentView& root, TranscriptHistory& history,
                                       ContentViewModel& viewModel, HistoryListModel& rows, QObject* parent)
    : QObject(parent), root_(root), history_(history), viewModel_(viewModel), rows_(rows) {
    // The text depends on the query alone, so the query's signal is the only one to forward.
    connect(&history_, &TranscriptHistory::searchQueryChanged, this, &SearchOverlayModel::emptyTextChanged);
}

QString SearchOverlayModel::emptyText() const {
    return qtTrId(searchEmptyStateTextId(history_.searchQuery()));
}

void SearchOverlayModel::closeSearch() {
    root_.setShowSearch(false);
    history_.setSearchQuery({});
}

void SearchOverlayModel::submitSearch() {
    if (rows_.count() == 0) return;
    openSearchResult(0);
}

void SearchOverlayModel::openSearchResult(int row) {
    // Taken before the query is emptied, because that changes which file a row stands for.
    const auto file = rows_.file(row);
    if (!file) return;
    viewModel_.selectFile(*file);
    closeSearch();
}

void SearchOverlayModel::clearQuery() {
    history_.setSearchQuery({});
}

} // namespace sorabeni
