#pragma once

// A list of choices for a picker or a row of pills: each a stored value and its caption, in the
// order offered.

#include <QAbstractListModel>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <vector>

namespace sorabeni {

class SettingsChoiceModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the settings window")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role { valueRole = Qt::UserRole + 1, captionRole };

    struct Choice {
        QString value;
        QString caption;
        bool operator==(const Choice&) const = default;
    };

    explicit SettingsChoiceModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

    [[nodiscard]] const std::vector<Choice>& choices() const { return choices_; }
    // Replaces the list; signals only a change.
    void setChoices(std::vector<Choice> choices);
    [[nodiscard]] int count() const { return static_cast<int>(choices_.size()); }
    // The row of the first choice whose value is exactly `value`; -1 when none is.
    [[nodiscard]] int indexOf(const QString& value) const;
    // The value of `row`; nullptr when there is no such row.
    [[nodiscard]] const QString* valueAt(int row) const;

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void countChanged();

private:
    std::vector<Choice> choices_;
};

} // namespace sorabeni
