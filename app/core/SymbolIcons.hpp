#pragma once

// The icons the program ships in place of the system symbols that views name ("play.fill"):
// one table from symbol name to a freely licensed SVG built into the program (icons/, with
// their origin and licence in icons/LICENSES.md). QML draws them with SymbolIcon.qml.

#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace sorabeni {

// Every symbol name with its icon file name (under icons/).
[[nodiscard]] const std::vector<std::pair<std::string_view, std::string_view>>& symbolIconTable();

// The resource address of the symbol's icon; nullopt for a symbol the table lacks.
[[nodiscard]] std::optional<QUrl> symbolIconSource(std::string_view symbol);

class SymbolIcons : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit SymbolIcons(QObject* parent = nullptr) : QObject(parent) {}

    // The symbol's icon; an empty address, with a warning, for a symbol the table lacks.
    Q_INVOKABLE [[nodiscard]] QUrl source(const QString& symbol) const;
};

} // namespace sorabeni
