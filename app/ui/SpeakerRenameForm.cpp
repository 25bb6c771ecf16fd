/*
 * Holds the rules of the rename popover: which names may be saved, which lines a rename covers,
 * where the popover stands, and what its keys do. The form keeps the line's current label, the
 * typed name and the scope, and ends in one of two signals, confirmed or cancelled. Its setters
 * ignore an unchanged value and announce a change only after storing it. Whether saving is
 * possible follows from the other fields, so the setters of the label and the name compare it
 * before and after their change.
 */
#include "app/ui/SpeakerRenameForm.hpp"

#include <QCoreApplication>

#include <algorithm>

namespace sorabeni {

// The line's id is used for a single line only; the wider scope goes by the label.
RenameScope toRenameScope(RenameApplyScope scope, platform::system::Uuid lineId) {
    return scope == RenameApplyScope::singleLine ? RenameScope::singleLine(lineId)
                                                 : RenameScope::allWithSameLabel();
}

// Gives nothing when there is nothing to rename: a blank name, or one equal to the current label.
// Both sides are compared in composed form, so が typed as one character equals か with a separate
// voicing mark. The name returned is trimmed but otherwise as typed.
std::optional<QString> confirmedRenameName(const QString& newName, const QString& currentLabel) {
    const QString name = newName.trimmed();
    if (name.isEmpty()) return std::nullopt;
    if (name.normalized(QString::NormalizationForm_C) ==
        currentLabel.normalized(QString::NormalizationForm_C)) {
        return std::nullopt;
    }
    return name;
}

// Trimming comes first, so a line break at either end is dropped and only one inside the name is
// reported. A name with both problems reports the parenthesis.
RenameNameProblem renameNameProblem(const QString& newName) {
    const QString name = newName.trimmed();
    if (name.contains(u')')) return RenameNameProblem::closingParenthesis;
    for (const QChar c : name) {
        if (c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f' || c == QChar(0x0085) ||
            c == QChar::LineSeparator || c == QChar::ParagraphSeparator) {
            return RenameNameProblem::lineBreak;
        }
    }
    return RenameNameProblem::none;
}

QString renameNameProblemText(RenameNameProblem problem) {
    switch (problem) {
    case RenameNameProblem::none:
        return {};
    case RenameNameProblem::closingParenthesis:
        return qtTrId("speaker.rename.problem.parenthesis");
    case RenameNameProblem::lineBreak:
        return qtTrId("speaker.rename.problem.lineBreak");
    }
    return {};
}

// All rectangles share the window's coordinates. The popover goes left of the column if it fits in
// the area, otherwise right. With a column at x 400, 80 wide, a popover 240 wide and an area from
// 200, the left position 150 is below 208, so x becomes 490.
RenamePopoverPlacement renamePopoverPlacement(const QRectF& column, const QSizeF& popover,
                                              const QSizeF& window, const QRectF& area) {
    constexpr double kMargin = 8;
    constexpr double kGap = 10; // the arrow's room between the column and the popover
    constexpr double kArrowInset = 14;
    RenamePopoverPlacement placement;
    double x = column.left() - kGap - popover.width();
    if (x < area.left() + kMargin) {
        placement.leadingSide = false;
        x = column.right() + kGap;
    }
    // Never past the window's trailing or leading edge, whichever side it took.
    x = std::max(kMargin, std::min(x, window.width() - kMargin - popover.width()));
    // Near the bottom the popover moves up: in a window 700 high, a popover 180 high beside a
    // column at 600 stands at 512.
    double y = std::min(column.top(), window.height() - kMargin - popover.height());
    // Applied last, so a popover taller than the window keeps its top edge in view.
    y = std::max(kMargin, y);
    placement.position = QPointF(x, y);
    // Level with the column's first line (its label), inside the popover's rounded body.
    const double target = column.top() + std::min(column.height() / 2, 10.0) - y;
    // The upper bound is raised to the inset because std::clamp needs its bounds in order; a
    // popover 20 high would otherwise give 6 against 14.
    placement.arrowY = std::clamp(target, kArrowInset, std::max(kArrowInset, popover.height() - kArrowInset));
    return placement;
}

// Position is given relative to the column's top left corner, so a window x of 490 beside a column
// at 400 becomes 90. The arrow's height is already relative to the popover and passes unchanged.
QVariantMap SpeakerRenameForm::placement(const QRectF& column, const QSizeF& popover, const QSizeF& window,
                                         const QRectF& area) const {
    const RenamePopoverPlacement placed = renamePopoverPlacement(column, popover, window, area);
    return {{QStringLiteral("x"), placed.position.x() - column.left()},
            {QStringLiteral("y"), placed.position.y() - column.top()},
            {QStringLiteral("leading"), placed.leadingSide},
            {QStringLiteral("arrowY"), placed.arrowY}};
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
    // Stored only after the edited check above, which needs the old label to tell a typed name
    // from the prefilled one.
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
    // Any value other than 1 means all lines with the same label.
    const auto scope = value == 1 ? RenameApplyScope::singleLine : RenameApplyScope::allWithSameLabel;
    if (scope == scope_) return;
    scope_ = scope;
    Q_EMIT scopeChanged();
}

void SpeakerRenameForm::confirmRename() {
    // A name with a problem sends neither signal, so the form stays undecided and the user can
    // correct it.
    if (renameNameProblem(newName_) != RenameNameProblem::none) return;
    if (const auto name = confirmedRenameName(newName_, currentLabel_)) {
        Q_EMIT confirmed(*name, scope());
    } else {
        // A blank or unchanged name ends the form as a cancel, so receivers of confirmed always
        // get a real new name.
        Q_EMIT cancelled();
    }
}

void SpeakerRenameForm::cancel() {
    Q_EMIT cancelled();
}

// Returns whether the key was used. Return counts as used even when the name has a problem and
// nothing was sent.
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
