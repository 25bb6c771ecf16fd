// The live line's extra line spacing, measured on a real text edit.

#include "app/ui/ExtraLineSpacing.hpp"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>

#include <gtest/gtest.h>

#include <memory>

namespace sorabeni {
namespace {

// A text edit 200 pixels wide with the given extra spacing between its lines.
std::unique_ptr<QQuickItem> textEdit(QQmlEngine& engine, double spacing) {
    QQmlComponent component(&engine);
    component.setData(R"(
        import QtQuick
        import Sorabeni.Ui
        TextEdit {
            id: edit
            width: 200
            wrapMode: TextEdit.Wrap
            font.pixelSize: 16
            property alias spacing: extra.spacing
            readonly property real textHeight: contentHeight - extra.trailingSpace
            ExtraLineSpacing { id: extra; document: edit.textDocument }
        })",
                      QUrl());
    std::unique_ptr<QQuickItem> item(qobject_cast<QQuickItem*>(component.create()));
    EXPECT_TRUE(item) << component.errorString().toStdString();
    if (item) item->setProperty("spacing", spacing);
    return item;
}

TEST(ExtraLineSpacing, AddsSpaceBetweenLinesAndFollowsNewText) {
    QQmlEngine engine;
    auto plain = textEdit(engine, 0);
    auto spaced = textEdit(engine, 3);
    ASSERT_TRUE(plain && spaced);
    const struct {
        const char* text;
        int gaps; // lines less one
    } cases[] = {
        {"はい", 0},
        {"一行目\n二行目", 1},
        {"", 0},
        // Wrapped inside one block: 200 pixels hold far fewer than 60 characters.
        {"abcdefghij abcdefghij abcdefghij abcdefghij abcdefghij abcdefghij", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        plain->setProperty("text", QString::fromUtf8(c.text));
        spaced->setProperty("text", QString::fromUtf8(c.text));
        const int lines = plain->property("lineCount").toInt();
        const int gaps = c.gaps >= 0 ? c.gaps : lines - 1;
        if (c.gaps < 0) {
            EXPECT_GT(lines, 1);
        }
        EXPECT_EQ(spaced->property("lineCount").toInt(), lines);
        EXPECT_DOUBLE_EQ(spaced->property("textHeight").toDouble() - plain->property("textHeight").toDouble(),
                         3.0 * gaps);
    }
}

} // namespace
} // namespace sorabeni
