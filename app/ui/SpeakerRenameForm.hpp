#pragma once

// The speaker rename popover's form: the name being edited, the chosen reach, and the rules for
// Save and for a confirmation. The popover's QML creates one per opening.

#include "app/core/SessionTypes.hpp"
#include "platform/system/Uuid.hpp"

#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace sorabeni {

// The reach of a rename chosen in the popover.
enum class RenameApplyScope { allWithSameLabel, singleLine };

// The live transcript's reach for the chosen one: `singleLine` carries the clicked line.
[[nodiscard]] RenameScope toRenameScope(RenameApplyScope scope, platform::system::Uuid lineId);

// The name a confirmation passes on: `newName` trimmed of white space and line breaks; nullopt
// when that is empty or equal to `currentLabel` (compared as canonically equivalent Unicode,
// case-sensitive; `currentLabel` is not trimmed).
[[nodiscard]] std::optional<QString> confirmedRenameName(const QString& newName, const QString& currentLabel);

// Why a name cannot be kept although it is usable otherwise: the transcript's line form
// "(label) text" ends a label at its first ")", and a line break would cut the line in two.
enum class RenameNameProblem { none, closingParenthesis, lineBreak };
[[nodiscard]] RenameNameProblem renameNameProblem(const QString& newName);
// The catalogue text that says why; empty for `none`.
[[nodiscard]] QString renameNameProblemText(RenameNameProblem problem);

// Where the rename popover stands, in the coordinates of the window that shows it: beside the
// speaker column that was clicked, on its leading side with the arrow on the column's leading
// edge, or on its trailing side, over the row, when the leading side has no room inside `area`
// (the list that shows the row: a popover beyond it would stand over another pane, away from the
// row); its top level with the column's, moved up and in as far as needed to keep the whole
// popover a margin inside the window. `arrowY` is where the arrow points, from the popover's top,
// within its body.
struct RenamePopoverPlacement {
    QPointF position;
    bool leadingSide = true;
    double arrowY = 0;
    bool operator==(const RenamePopoverPlacement&) const = default;
};
[[nodiscard]] RenamePopoverPlacement renamePopoverPlacement(const QRectF& column, const QSizeF& popover,
                                                            const QSizeF& window, const QRectF& area);

class SpeakerRenameForm : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // Given by the host; the name starts as a copy of it and follows it until the user edits it.
    Q_PROPERTY(QString currentLabel READ currentLabel WRITE setCurrentLabel NOTIFY currentLabelChanged)
    Q_PROPERTY(QString newName READ newName WRITE setNewName NOTIFY newNameChanged)
    // 0 = all lines with the same label, 1 = this line only: the picker's segment index.
    Q_PROPERTY(int scope READ scope WRITE setScope NOTIFY scopeChanged)
    Q_PROPERTY(bool canSave READ canSave NOTIFY canSaveChanged)
    Q_PROPERTY(QString noteText READ noteText NOTIFY scopeChanged)
    // Why the name cannot be saved (renameNameProblem); empty while it can.
    Q_PROPERTY(QString problemText READ problemText NOTIFY newNameChanged)

public:
    explicit SpeakerRenameForm(QObject* parent = nullptr) : QObject(parent) {}

    [[nodiscard]] QString currentLabel() const { return currentLabel_; }
    [[nodiscard]] QString newName() const { return newName_; }
    [[nodiscard]] int scope() const { return static_cast<int>(scope_); }
    [[nodiscard]] bool canSave() const {
        return confirmedRenameName(newName_, currentLabel_).has_value() &&
               renameNameProblem(newName_) == RenameNameProblem::none;
    }
    [[nodiscard]] QString problemText() const { return renameNameProblemText(renameNameProblem(newName_)); }
    // The catalogue text of the chosen scope's note.
    [[nodiscard]] QString noteText() const;
    void setCurrentLabel(const QString& value);
    void setNewName(const QString& value);
    void setScope(int value);

    // Save or Return: emits `confirmed` with the trimmed name and the scope, or `cancelled` when
    // the name is not usable; a name with a problem emits nothing, and the form stays with its
    // reason.
    Q_INVOKABLE void confirmRename();
    // Cancel, or Escape: emits `cancelled` whatever the field holds.
    Q_INVOKABLE void cancel();
    // renamePopoverPlacement for QML: the popover's position relative to the column (x, y),
    // whether it is on the leading side (leading) and its arrow's height (arrowY).
    Q_INVOKABLE QVariantMap placement(const QRectF& column, const QSizeF& popover, const QSizeF& window,
                                      const QRectF& area) const;
    // A key that reached the popover: Escape cancels, Return and Enter confirm (the default
    // action). Returns whether the key was one of those; any other key is left to the caller.
    Q_INVOKABLE bool handleKey(int key);

Q_SIGNALS:
    void currentLabelChanged();
    void newNameChanged();
    void scopeChanged();
    void canSaveChanged();
    void confirmed(const QString& name, int scope);
    void cancelled();

private:
    void updateCanSave(bool before);

    QString currentLabel_;
    QString newName_;
    RenameApplyScope scope_ = RenameApplyScope::allWithSameLabel;
};

} // namespace sorabeni
