#pragma once

// The settings objects that the window's views read directly, made known to QML under their
// own names (they live in a library without a QML module of its own).

#include "app/settings/MicTester.hpp"
#include "app/settings/TranscriberSettings.hpp"

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace sorabeni {

struct TranscriberSettingsForeign {
    Q_GADGET
    QML_FOREIGN(sorabeni::TranscriberSettings)
    QML_NAMED_ELEMENT(TranscriberSettings)
    QML_UNCREATABLE("owned by the application")
};

struct MicTesterForeign {
    Q_GADGET
    QML_FOREIGN(sorabeni::MicTester)
    QML_NAMED_ELEMENT(MicTester)
    QML_UNCREATABLE("owned by the settings window")
};

} // namespace sorabeni
