#pragma once

// The colours every window of the program shares: the accent gradient, the four status colours,
// the speaker palette's named colours and the text and fill levels. C++ rules (speaker colours,
// status choices) use them directly; QML reaches them through the `Theme` singleton of the
// Sorabeni.Core module (qml/Theme.qml), which reads `ThemeColors` below, so the values live here
// only. Light appearance only.

#include <QColor>
#include <QList>
#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace sorabeni {

namespace theme {

// The accent gradient, leading to trailing edge, four evenly spaced stops.
[[nodiscard]] QList<QColor> gradientStops();

// The platform's standard named colours.
[[nodiscard]] QColor red();
[[nodiscard]] QColor green();
[[nodiscard]] QColor orange();
[[nodiscard]] QColor blue();
[[nodiscard]] QColor teal();
[[nodiscard]] QColor purple();
[[nodiscard]] QColor pink();
[[nodiscard]] QColor brown();
[[nodiscard]] QColor indigo();
[[nodiscard]] QColor gray();

// The four hierarchical text levels and the faintest fill, over a light background.
[[nodiscard]] QColor primaryText();
[[nodiscard]] QColor secondaryText();
[[nodiscard]] QColor tertiaryText();
[[nodiscard]] QColor quaternaryText();
[[nodiscard]] QColor quaternaryFill();
// The background of controls and cards.
[[nodiscard]] QColor controlBackground();

} // namespace theme

// The theme's values for QML. Use `Theme` in QML (it adds the gradient object); this type only
// carries the values.
class ThemeColors : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QList<QColor> gradientStops READ gradientStops CONSTANT)
    Q_PROPERTY(QColor red READ red CONSTANT)
    Q_PROPERTY(QColor green READ green CONSTANT)
    Q_PROPERTY(QColor orange READ orange CONSTANT)
    Q_PROPERTY(QColor blue READ blue CONSTANT)
    Q_PROPERTY(QColor gray READ gray CONSTANT)
    Q_PROPERTY(QColor primaryText READ primaryText CONSTANT)
    Q_PROPERTY(QColor secondaryText READ secondaryText CONSTANT)
    Q_PROPERTY(QColor tertiaryText READ tertiaryText CONSTANT)
    Q_PROPERTY(QColor quaternaryText READ quaternaryText CONSTANT)
    Q_PROPERTY(QColor quaternaryFill READ quaternaryFill CONSTANT)
    Q_PROPERTY(QColor controlBackground READ controlBackground CONSTANT)

public:
    explicit ThemeColors(QObject* parent = nullptr) : QObject(parent) {}

    [[nodiscard]] QList<QColor> gradientStops() const { return theme::gradientStops(); }
    [[nodiscard]] QColor red() const { return theme::red(); }
    [[nodiscard]] QColor green() const { return theme::green(); }
    [[nodiscard]] QColor orange() const { return theme::orange(); }
    [[nodiscard]] QColor blue() const { return theme::blue(); }
    [[nodiscard]] QColor gray() const { return theme::gray(); }
    [[nodiscard]] QColor primaryText() const { return theme::primaryText(); }
    [[nodiscard]] QColor secondaryText() const { return theme::secondaryText(); }
    [[nodiscard]] QColor tertiaryText() const { return theme::tertiaryText(); }
    [[nodiscard]] QColor quaternaryText() const { return theme::quaternaryText(); }
    [[nodiscard]] QColor quaternaryFill() const { return theme::quaternaryFill(); }
    [[nodiscard]] QColor controlBackground() const { return theme::controlBackground(); }
};

} // namespace sorabeni
