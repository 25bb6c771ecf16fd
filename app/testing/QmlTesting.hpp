#pragma once

// Test support for QML views: every QML file of a module must load, and a QML warning (a failed
// binding, an unknown property, a missing icon) fails the test.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>

class QQmlEngine;

namespace sorabeni::testing {

// Records every warning and critical message that Qt, or the given engine, reports while it
// lives. One recorder at a time; not thread-safe beyond Qt's own message handling.
class QmlWarningRecorder {
public:
    explicit QmlWarningRecorder(QQmlEngine& engine);
    ~QmlWarningRecorder();
    QmlWarningRecorder(const QmlWarningRecorder&) = delete;
    QmlWarningRecorder& operator=(const QmlWarningRecorder&) = delete;

    [[nodiscard]] QStringList warnings() const;

private:
    QMetaObject::Connection connection_;
};

// The properties a file's root object needs at creation (its required properties), by file name
// ("ContentView.qml"); an empty map for files that need none.
using QmlInitialProperties = std::function<QVariantMap(const QString& fileName)>;

// Loads every QML file of the module `uri` (for example "Sorabeni.Ui") from the program's
// resources, creates its root object with `properties`, lets pending events run, and reports a
// test failure for any file that does not load or that causes a warning. A singleton file is
// loaded through the module's import instead. Fails when the module has no QML file.
void expectEveryQmlFileLoads(QQmlEngine& engine, const QString& uri,
                             const QmlInitialProperties& properties = {});

} // namespace sorabeni::testing
