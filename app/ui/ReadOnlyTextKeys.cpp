#include "app/ui/ReadOnlyTextKeys.hpp"

#include <QKeyEvent>
#include <QKeySequence>

namespace sorabeni {

bool readOnlyTextUsesKey(const QKeyEvent& key) {
    return key.matches(QKeySequence::Copy) || key.matches(QKeySequence::SelectAll);
}

void ReadOnlyTextKeys::setItem(QQuickItem* item) {
    if (item == item_) return;
    if (item_) item_->removeEventFilter(this);
    item_ = item;
    if (item_) item_->installEventFilter(this);
    Q_EMIT itemChanged();
}

bool ReadOnlyTextKeys::eventFilter(QObject* watched, QEvent* event) {
    if (watched != item_ || event->type() != QEvent::ShortcutOverride) return false;
    // The text edit would keep the override accepted for any key; a key it does not use goes to
    // the shortcuts, and reaches the text as a key press when none takes it.
    auto& key = *static_cast<QKeyEvent*>(event);
    key.setAccepted(readOnlyTextUsesKey(key));
    return true;
}

} // namespace sorabeni
