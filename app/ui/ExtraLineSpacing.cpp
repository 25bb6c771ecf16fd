/*
 * Puts a line distance on the blocks of a text document and tells QML how much of it trails the
 * last line. Both setters and the document's contentsChanged signal lead to apply(), which formats
 * the blocks first and then updates the trailing space.
 */
#include "app/ui/ExtraLineSpacing.hpp"

#include <QQuickTextDocument>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace sorabeni {

bool applyExtraLineSpacing(QTextDocument& document, double spacing) {
    bool changed = false;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const QTextBlockFormat current = block.blockFormat();
        // This skip ends the recursion: a merge raises contentsChanged, which calls apply() again,
        // and without it each pass would merge once more.
        if (current.lineHeightType() == QTextBlockFormat::LineDistanceHeight &&
            current.lineHeight() == spacing) {
            continue;
        }
        QTextBlockFormat format;
        format.setLineHeight(spacing, QTextBlockFormat::LineDistanceHeight);
        // The merged format holds only the line height, so a block's other properties, such as its
        // alignment, stay as they are.
        QTextCursor(block).mergeBlockFormat(format);
        changed = true;
    }
    return changed;
}

void ExtraLineSpacing::setDocument(QQuickTextDocument* document) {
    if (document == document_) return;
    // Otherwise edits to the previous document would go on calling apply().
    QObject::disconnect(contentsConnection_);
    document_ = document;
    if (document_ != nullptr && document_->textDocument() != nullptr) {
        // A new text replaces the blocks, and their formats with them.
        contentsConnection_ = connect(document_->textDocument(), &QTextDocument::contentsChanged, this,
                                      &ExtraLineSpacing::apply);
    }
    apply();
    Q_EMIT documentChanged();
}

void ExtraLineSpacing::setSpacing(double spacing) {
    if (spacing == spacing_) return;
    spacing_ = spacing;
    apply();
    Q_EMIT spacingChanged();
}

void ExtraLineSpacing::apply() {
    if (document_ == nullptr || document_->textDocument() == nullptr) return;
    // Changing a format changes the contents again; the second pass finds nothing to do.
    QTextDocument& document = *document_->textDocument();
    applyExtraLineSpacing(document, spacing_);
    const double trailing = document.isEmpty() ? 0.0 : spacing_;
    if (trailing != trailingSpace_) {
        trailingSpace_ = trailing;
        Q_EMIT trailingSpaceChanged();
    }
}

} // namespace sorabeni
