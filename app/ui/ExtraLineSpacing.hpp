#pragma once

// Extra space between the lines of a text view's document: a text edit shows its text selectable,
// but has no line-spacing property of its own. Placed inside the text edit:
//
//     TextEdit { id: edit; ExtraLineSpacing { document: edit.textDocument; spacing: 3 } }
//
// Every block of the document, also those of a text set later, gets `spacing` pixels after each
// of its lines. The layout adds it after the last line too: a view that wants the space only
// between lines takes `trailingSpace` off the text's height.

#include <QObject>
#include <QPointer>
#include <QQuickTextDocument>
#include <QtQml/qqmlregistration.h>

class QTextDocument;

namespace sorabeni {

// Gives every block of `document` `spacing` pixels after each line; returns whether any block
// changed.
bool applyExtraLineSpacing(QTextDocument& document, double spacing);

class ExtraLineSpacing : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickTextDocument* document READ document WRITE setDocument NOTIFY documentChanged)
    Q_PROPERTY(double spacing READ spacing WRITE setSpacing NOTIFY spacingChanged)
    // The space the layout leaves after the last line: `spacing`, or 0 for an empty text.
    Q_PROPERTY(double trailingSpace READ trailingSpace NOTIFY trailingSpaceChanged)

public:
    explicit ExtraLineSpacing(QObject* parent = nullptr) : QObject(parent) {}

    [[nodiscard]] QQuickTextDocument* document() const { return document_; }
    void setDocument(QQuickTextDocument* document);
    [[nodiscard]] double spacing() const { return spacing_; }
    void setSpacing(double spacing);
    [[nodiscard]] double trailingSpace() const { return trailingSpace_; }

Q_SIGNALS:
    void documentChanged();
    void spacingChanged();
    void trailingSpaceChanged();

private:
    void apply();

    QPointer<QQuickTextDocument> document_;
    QMetaObject::Connection contentsConnection_;
    double spacing_ = 0;
    double trailingSpace_ = 0;
};

} // namespace sorabeni
