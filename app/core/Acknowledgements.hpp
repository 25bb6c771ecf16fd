#pragma once

// The open-source packages the program is built with, for the licence sheet that both windows
// show (AcknowledgementsView.qml): one row per package, or per group of packages that share a
// row, with its copyright line, licence name and the address of the licence text. The rows
// follow the program's link lines and what it ships (icons) or uses from the system (fonts).

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <vector>

namespace sorabeni {

class Acknowledgements : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // Each row a map of "id", "name", "copyright", "licenseName" and "url".
    Q_PROPERTY(QVariantList licenses READ licenseRows CONSTANT)

public:
    struct License {
        QString id;          // a new UUID for each list
        QString name;        // several package names are joined with " / "
        QString copyright;   // as the package states it
        QString licenseName; // "MIT License", "Apache License 2.0"...
        QUrl url;            // the licence text
    };

    // Builds the list, each row with a new id.
    explicit Acknowledgements(QObject* parent = nullptr);

    [[nodiscard]] const std::vector<License>& licenses() const { return licenses_; }
    [[nodiscard]] QVariantList licenseRows() const;

private:
    std::vector<License> licenses_;
};

} // namespace sorabeni
