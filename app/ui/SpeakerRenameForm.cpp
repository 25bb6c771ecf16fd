#include "app/ui/SpeakerRenameForm.hpp"

#include <QCoreApplication>

namespace sorabeni {

RenameScope toRenameScope(RenameApplyScope scope, platform::system::Uuid lineId) {
    return scope == RenameApplyScope::singleLine ? RenameScope::singleLine(lineId)
                                                 : RenameScope::allWithSameLabel();
}

std::optional<QString> confirmedRenameName(const QString& newName, const QString& currentLabel) {
    const QString name = newName.trimmed();
    if (name.isEmpty()) return std::nullopt;
    if (name.normalized(QString::NormalizationForm_C) ==
        currentLabel.normalized(QString::NormalizationForm_C)) {
        return std::nullopt;
    }
    return name;
}

QString SpeakerRenameForm::noteText() const {
    return scope_ == RenameApplyScope::singleLine ? qtTrId("speaker.rename.scope.line.note")
                                                  : qtTrId("speaker.rename.scope.all.note");
}

void SpeakerRenameForm::setCurrentLabel(const QString& value) {
    if (value == currentLabel_) return;
    const bool before = canSave();
    // Live labelling may name the line while the popover is open: a name the user typed stays.
    const bool edited = newName_ != currentLabel_;
    currentLabel_ = value;
    Q_EMIT currentLabelChanged();
    if (!edited) setNewName(value);
    updateCanSave(before);
}

void SpeakerRenameForm::setNewName(const QString& value) {
    if (value == newName_) return;
    const bool before = canSave();
    newName_ = value;
    Q_EMIT newNameChanged();
    updateCanSave(before);
}

void SpeakerRenameForm::setScope(int value) {
    const auto scope = value == 1 ? RenameApplyScope::singleLine : RenameApplyScope::allWithSameLabel;
    if (scope == scope_) return;
    scope_ = scope;
    Q_EMIT scopeChanged();
}

void SpeakerRenameForm::confirmRename() {
    if (const auto name = confirmedRenameName(newName_, currentLabel_)) {
        Q_EMIT confirmed(*name, scope());
    } else {
        Q_EMIT cancelled();
    }
}

void SpeakerRenameForm::cancel() {
    Q_EMIT cancelled();
}

bool SpeakerRenameForm::handleKey(int key) {
    switch (key) {
    case Qt::Key_Escape:
        cancel();
        return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        confirmRename();
        return true;
    default:
        return false;
    }
}

void SpeakerRenameForm::updateCanSave(bool before) {
    if (canSave() != before) Q_EMIT canSaveChanged();
}

} // namespace sorabeni
