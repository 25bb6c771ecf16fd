/*
 * Holds the offered choices and translates both ways between a row number and its stored value, so
 * callers can keep values while views work in rows.
 */
#include "app/settingswindow/SettingsChoiceModel.hpp"

namespace sorabeni {

void SettingsChoiceModel::setChoices(std::vector<Choice> choices) {
    // An equal list causes no reset, which would make attached views rebuild their rows.
    if (choices == choices_) return;
    // Compared before the move below overwrites the old list.
    const bool countChanges = choices.size() != choices_.size();
    beginResetModel();
    choices_ = std::move(choices);
    endResetModel();
    if (countChanges) Q_EMIT countChanged();
}

int SettingsChoiceModel::indexOf(const QString& value) const {
    for (size_t row = 0; row < choices_.size(); ++row) {
        if (choices_[row].value == value) return static_cast<int>(row);
    }
    return -1;
}

// The pointer leads into choices_, so it is good only until setChoices next replaces the list;
// copy the value to keep it longer.
const QString* SettingsChoiceModel::valueAt(int row) const {
    if (row < 0 || row >= count()) return nullptr;
    return &choices_[static_cast<size_t>(row)].value;
}

int SettingsChoiceModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

QVariant SettingsChoiceModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= count()) return {};
    const Choice& choice = choices_[static_cast<size_t>(index.row())];
    switch (role) {
    case valueRole:
        return choice.value;
    case captionRole:
    case Qt::DisplayRole:
        return choice.caption;
    default:
        return {};
    }
}

QHash<int, QByteArray> SettingsChoiceModel::roleNames() const {
    return {{valueRole, "value"}, {captionRole, "caption"}};
}

} // namespace sorabeni
