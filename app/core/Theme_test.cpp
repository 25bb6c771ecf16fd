/*
 * These tests load the core QML module in a real engine and compare what QML sees with the values
 * and icons held in C++. The icon test walks the whole symbol table, so a new row is covered
 * without a change here.
 */
#include "app/core/SymbolIcons.hpp"
#include "app/core/Theme.hpp"

#include "app/testing/QmlTesting.hpp"
#include "app/testing/QtTesting.hpp"

#include <QFile>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlListReference>
#include <QtQml/qqmlextensionplugin.h>

#include <gtest/gtest.h>

#include <memory>

// Refers to the module's plugin by name so that a static build links it in; otherwise the engine
// could not resolve the import.
Q_IMPORT_QML_PLUGIN(Sorabeni_CorePlugin)

namespace sorabeni {
namespace {

TEST(CoreQml, EveryFileLoadsWithoutWarnings) {
    QQmlEngine engine;
    // SymbolIcon.qml is given a symbol from the table as its initial value; the other files load
    // without any.
    testing::expectEveryQmlFileLoads(engine, QStringLiteral("Sorabeni.Core"), [](const QString& file) {
        return file == QStringLiteral("SymbolIcon.qml")
                   ? QVariantMap{{QStringLiteral("symbol"), QStringLiteral("waveform")}}
                   : QVariantMap{};
    });
}

TEST(Theme, QmlGradientRunsLeadingToTrailingThroughFourEvenStops) {
    // The engine is declared first so that it outlives the component and the object made from it.
    QQmlEngine engine;
    QQmlComponent component(&engine);
    // The orientation is compared inside QML, where the enum is known, and comes out as a plain
    // bool.
    component.setData("import QtQuick\nimport Sorabeni.Core\nRectangle { gradient: Theme.gradient\n"
                      "property QtObject shared: Theme.gradient\n"
                      "property bool horizontal: Theme.gradient.orientation === Gradient.Horizontal }",
                      QUrl());
    std::unique_ptr<QObject> object(component.create());
    ASSERT_TRUE(object) << component.errorString().toStdString();
    EXPECT_TRUE(object->property("horizontal").toBool());
    const QQmlListReference stops(object->property("shared").value<QObject*>(), "stops");
    ASSERT_EQ(stops.count(), 4);
    // The colours are written out again instead of read from the theme, so an accidental change
    // there fails here.
    const QColor expected[] = {{126, 214, 229}, {79, 163, 247}, {108, 124, 240}, {177, 138, 230}};
    const double positions[] = {0, 1.0 / 3, 2.0 / 3, 1};
    for (qsizetype i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(stops.at(i)->property("color").value<QColor>(), expected[i]);
        EXPECT_DOUBLE_EQ(stops.at(i)->property("position").toDouble(), positions[i]);
    }
}

TEST(SymbolIcons, EverySymbolHasALicensedIconThatRenders) {
    QFile licences(QStringLiteral(":/sorabeni/icons/LICENSES.md"));
    ASSERT_TRUE(licences.open(QIODevice::ReadOnly));
    const QByteArray listed = licences.readAll();
    for (const auto& [symbol, file] : symbolIconTable()) {
        SCOPED_TRACE(std::string(symbol));
        const auto source = symbolIconSource(symbol);
        ASSERT_TRUE(source);
        // QImage takes a resource path and not a qrc address: qrc:/sorabeni/icons/x.svg becomes
        // :/sorabeni/icons/x.svg.
        QImage image(QStringLiteral(":") + source->path());
        EXPECT_FALSE(image.isNull()) << "not readable as an image";
        // The bars on both sides demand a whole table cell, so a longer file name that contains
        // this one does not count.
        EXPECT_TRUE(
            listed.contains("| " + QByteArray(file.data(), static_cast<qsizetype>(file.size())) + " |"))
            << "no licence entry";
    }
    EXPECT_FALSE(symbolIconSource("no.such.symbol"));
}

} // namespace
} // namespace sorabeni
