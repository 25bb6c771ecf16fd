#pragma once

// The rows of the term dictionary as the settings window lists them, following the dictionary's
// entries at once, also when they change elsewhere.

#include "app/services/UserDictionary.hpp"

#include <QAbstractListModel>
#include <QtQml/qqmlregistration.h>

namespace sorabeni {

class DictionaryEntryListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the settings window")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    // entryId: the entry's id as text; hasCategory: whether a category chip shows.
    enum Role { entryIdRole = Qt::UserRole + 1, wordRole, categoryRole, hasCategoryRole };

    // `dictionary` must outlive the model.
    explicit DictionaryEntryListModel(UserDictionary& dictionary, QObject* parent = nullptr);

    [[nodiscard]] int count() const { return static_cast<int>(dictionary_.entries().size()); }

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void countChanged();

private:
    UserDictionary& dictionary_;
    int shownCount_ = 0;
};

} // namespace sorabeni
