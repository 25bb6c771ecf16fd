#pragma once

// The keys of a read-only text that a click selects in. Such a text edit takes the keyboard focus
// on a click, so that its selection can be copied; but a focused text edit claims every shortcut
// pressed meanwhile, read-only or not, and the window's commands and the player's space bar would
// stop until the focus went elsewhere. Placed inside it, this leaves the text only the keys it uses
// (copy, select all); every other shortcut runs:
//
//     TextEdit { id: edit; readOnly: true; selectByMouse: true; ReadOnlyTextKeys { item: edit } }

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

class QKeyEvent;

namespace sorabeni {

// Whether a read-only, selectable text keeps `key` from the shortcuts: copy and select all.
[[nodiscard]] bool readOnlyTextUsesKey(const QKeyEvent& key);

class ReadOnlyTextKeys : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickItem* item READ item WRITE setItem NOTIFY itemChanged)

public:
    explicit ReadOnlyTextKeys(QObject* parent = nullptr) : QObject(parent) {}

    [[nodiscard]] QQuickItem* item() const { return item_; }
    void setItem(QQuickItem* item);

    bool eventFilter(QObject* watched, QEvent* event) override;

Q_SIGNALS:
    void itemChanged();

private:
    QPointer<QQuickItem> item_;
};

} // namespace sorabeni
