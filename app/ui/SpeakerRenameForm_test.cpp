#include "app/ui/SpeakerRenameForm.hpp"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace sorabeni {
namespace {

// A name the transcript's line form cannot hold is refused in the form, with its reason, instead
// of being saved and then dropped by the rename.
TEST(SpeakerRenameFormTest, ANameTheLineCannotHoldIsRefusedWithItsReason) {
    const struct {
        const char* name;
        RenameNameProblem problem;
    } cases[] = {
        {"田中", RenameNameProblem::none},
        {"田中 (営業", RenameNameProblem::none},
        {"田中（営業）", RenameNameProblem::none}, // full-width brackets do not end a label
        {"田中 (営業)", RenameNameProblem::closingParenthesis},
        {")", RenameNameProblem::closingParenthesis},
        {"田中\n営業", RenameNameProblem::lineBreak},
        {"田中\r営業", RenameNameProblem::lineBreak},
        {"田中\u2028営業", RenameNameProblem::lineBreak},
        {" 田中\n", RenameNameProblem::none}, // a break at either end is trimmed away
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(renameNameProblem(QString::fromUtf8(c.name)), c.problem);

        SpeakerRenameForm form;
        form.setCurrentLabel(QStringLiteral("相手 A"));
        form.setNewName(QString::fromUtf8(c.name));
        QSignalSpy confirmed(&form, &SpeakerRenameForm::confirmed);
        QSignalSpy cancelled(&form, &SpeakerRenameForm::cancelled);
        const bool refused = c.problem != RenameNameProblem::none;
        EXPECT_EQ(form.canSave(), !refused);
        EXPECT_EQ(form.problemText(), renameNameProblemText(c.problem));
        EXPECT_EQ(form.problemText().isEmpty(), !refused);
        EXPECT_TRUE(form.handleKey(Qt::Key_Return));
        // Refused: nothing leaves the form, which stays open with the reason.
        EXPECT_EQ(confirmed.count(), refused ? 0 : 1);
        EXPECT_EQ(cancelled.count(), 0);
    }
}

TEST(SpeakerRenameFormTest, ThePopoverStandsBesideItsColumnInsideTheWindow) {
    const QSizeF popover(292, 260);
    const QSizeF window(1100, 720);
    const QRectF whole(QPointF(0, 0), window);
    const struct {
        const char* name;
        QRectF column;
        QSizeF window;
        QRectF area;
        RenamePopoverPlacement placement;
    } cases[] = {
        {"room on the leading side: there, arrow on the column's leading edge",
         {500, 100, 96, 40},
         window,
         whole,
         {{198, 100}, true, 14}},
        {"no room on the leading side: the trailing side",
         {40, 100, 96, 40},
         window,
         whole,
         {{146, 100}, false, 14}},
        {"a row near the bottom: moved up, the arrow still at its label",
         {40, 650, 96, 40},
         window,
         whole,
         {{146, 452}, false, 208}},
        {"a window narrower than column and popover: kept inside",
         {40, 100, 96, 40},
         {300, 720},
         whole,
         {{8, 100}, false, 14}},
        {"a window lower than the popover: its top stays in",
         {40, 100, 96, 40},
         {1100, 200},
         whole,
         {{146, 8}, false, 102}},
        // The list beside a sidebar 341 wide: the leading side would stand over the sidebar.
        {"the leading side beyond the row's list: over the row",
         {373, 100, 96, 40},
         {1600, 900},
         {341, 106, 1259, 700},
         {{479, 100}, false, 14}},
        {"room on the leading side inside the row's list: there",
         {700, 100, 96, 40},
         {1600, 900},
         {341, 106, 1259, 700},
         {{398, 100}, true, 14}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(renamePopoverPlacement(c.column, popover, c.window, c.area), c.placement);
    }
}

} // namespace
} // namespace sorabeni
