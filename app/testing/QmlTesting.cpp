/*
 * Gathers warnings from two sources, Qt's global message handler and a QML engine's signal, into
 * one list shared by the whole process, and uses that list to test a module's QML files one by
 * one. A recorder's constructor empties the list and hooks both sources; its destructor unhooks
 * them. The loading check gives each file its own recorder, so a warning is reported against the
 * file being loaded.
 */
#include "app/testing/QmlTesting.hpp"

#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QMutex>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlError>

#include <gtest/gtest.h>

#include <memory>

namespace sorabeni::testing {

namespace {

// Guards `recorded`, because Qt calls a message handler on whichever thread logs.
QMutex recordedMutex;
QStringList recorded;
QtMessageHandler previousHandler = nullptr;

void recordMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg) {
        QMutexLocker lock(&recordedMutex);
        recorded << message;
    }
    // The lock is released by now, so an earlier handler that logs again does not block on the
    // mutex.
    if (previousHandler != nullptr) previousHandler(type, context, message);
}

QString joined(const QStringList& lines) {
    return lines.join(QStringLiteral("\n"));
}

} // namespace

QmlWarningRecorder::QmlWarningRecorder(QQmlEngine& engine) {
    {
        QMutexLocker lock(&recordedMutex);
        recorded.clear();
    }
    // The handler replaced here is kept for forwarding and put back by the destructor. With two
    // recorders alive, the second would keep recordMessage itself as the earlier handler, and
    // forwarding would never end.
    previousHandler = qInstallMessageHandler(recordMessage);
    connection_ = QObject::connect(&engine, &QQmlEngine::warnings, [](const QList<QQmlError>& errors) {
        QMutexLocker lock(&recordedMutex);
        for (const auto& error : errors) recorded << error.toString();
    });
}

QmlWarningRecorder::~QmlWarningRecorder() {
    QObject::disconnect(connection_);
    qInstallMessageHandler(previousHandler);
    previousHandler = nullptr;
}

QStringList QmlWarningRecorder::warnings() const {
    QMutexLocker lock(&recordedMutex);
    return recorded;
}

void expectEveryQmlFileLoads(QQmlEngine& engine, const QString& uri, const QmlInitialProperties& properties) {
    engine.setOutputWarningsToStandardError(true);
    // "Sorabeni.Ui" becomes ":/qt-project.org/imports/Sorabeni/Ui"; files in its subfolders are
    // checked too.
    const QString folder = QStringLiteral(":/qt-project.org/imports/") + QString(uri).replace(u'.', u'/');
    QStringList files;
    QDirIterator it(folder, {QStringLiteral("*.qml")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) files << it.next();
    files.sort();
    ASSERT_FALSE(files.isEmpty()) << "no QML file under " << folder.toStdString();

    for (const QString& path : files) {
        const QString fileName = path.section(u'/', -1);
        SCOPED_TRACE(path.toStdString());
        QmlWarningRecorder recorder(engine);

        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const bool singleton = file.readAll().contains("pragma Singleton");

        std::unique_ptr<QQmlComponent> component;
        if (singleton) {
            // A singleton is not created by itself: read it through the module's import.
            const QString name = fileName.chopped(4);
            component = std::make_unique<QQmlComponent>(&engine);
            // For "Theme.qml" in "Sorabeni.Ui", the wrapper imports Sorabeni.Ui and binds `probe`
            // to Theme, which makes the engine create the singleton.
            component->setData(
                QStringLiteral("import QtQml\nimport %1\nQtObject { property var probe: %2 }\n")
                    .arg(uri, name)
                    .toUtf8(),
                QUrl());
        } else {
            // The path already starts with ":/", so the prefix gives a "qrc:/" URL.
            component = std::make_unique<QQmlComponent>(&engine, QUrl(QStringLiteral("qrc") + path));
        }
        if (component->isError()) {
            ADD_FAILURE() << "does not load: " << component->errorString().toStdString();
            continue;
        }
        const QVariantMap initial = properties && !singleton ? properties(fileName) : QVariantMap();
        std::unique_ptr<QObject> object(component->createWithInitialProperties(initial));
        if (!object) {
            ADD_FAILURE() << "cannot be created: " << component->errorString().toStdString();
            continue;
        }
        if (singleton) {
            EXPECT_TRUE(object->property("probe").value<QObject*>() != nullptr) << "no singleton";
        }
        QCoreApplication::processEvents();
        EXPECT_TRUE(recorder.warnings().isEmpty()) << joined(recorder.warnings()).toStdString();
        // Destroyed while this file's recorder is still installed, so that late messages do not
        // land in the next file's list.
        object.reset();
        QCoreApplication::processEvents();
    }
}

} // namespace sorabeni::testing
