/*
 * Serves rows straight from the dictionary's current entries, keeping only the last announced
 * count, and passes each change there on to the views as a full reset.
 */
#include "app/settingswindow/DictionaryEntryListModel.hpp"

namespace sorabeni {

// The initial count() reads dictionary_, so that member must stay declared before shownCount_.
DictionaryEntryListModel::DictionaryEntryListModel(UserDictionary& dictionary, QObject* parent)
    : QAbstractListModel(parent), dictionary_(dictionary), shownCount_(count()) {
    // The dictionary replaces its list in one step, so the rows are read afresh.
    connect(&dictionary_, &UserDictionary::entriesChanged, this, [this] {
        beginResetModel();
        endResetModel();
        // An edit that leaves the size as it was, say 3 entries before and after, resets the rows
        // but emits no countChanged.
        if (count() == shownCount_) return;
        shownCount_ = count();
        Q_EMIT countChanged();
    });
}

int DictionaryEntryListModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: a valid parent is itself a row, and rows have no children.
    return parent.isValid() ? 0 : count();
}

QVariant DictionaryEntryListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= count()) return {};
    const DictionaryEntry& entry = dictionary_.entries()[static_cast<size_t>(index.row())];
    switch (role) {
    case entryIdRole:
        return QString::fromStdString(entry.id.uuidString());
    case wordRole:
    case Qt::DisplayRole:
        return QString::fromStdString(entry.word);
    case categoryRole:
        return QString::fromStdString(entry.category);
    case hasCategoryRole:
        return !entry.category.empty();
    default:
        return {};
    }
}

QHash<int, QByteArray> DictionaryEntryListModel::roleNames() const {
    return {{entryIdRole, "entryId"},
            {wordRole, "word"},
            {categoryRole, "category"},
            {hasCategoryRole, "hasCategory"}};
}

} // namespace sorabeni
