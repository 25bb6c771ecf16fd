#pragma once

// The colours of the settings window, every one an opaque sRGB colour, for the views (as the
// QML singleton SettingsPalette) and for the window's colour rules.

#include "app/settingswindow/SettingsRules.hpp"

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace sorabeni {

class SettingsPalette : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QColor background READ background CONSTANT)
    Q_PROPERTY(QColor divider READ divider CONSTANT)
    Q_PROPERTY(QColor border READ border CONSTANT)
    Q_PROPERTY(QColor textPrimary READ textPrimary CONSTANT)
    Q_PROPERTY(QColor textSecondary READ textSecondary CONSTANT)
    Q_PROPERTY(QColor textTertiary READ textTertiary CONSTANT)
    Q_PROPERTY(QColor iconMuted READ iconMuted CONSTANT)
    Q_PROPERTY(QColor surface READ surface CONSTANT)
    Q_PROPERTY(QColor borderStrong READ borderStrong CONSTANT)
    Q_PROPERTY(QColor buttonDark READ buttonDark CONSTANT)
    Q_PROPERTY(QColor accentSurface READ accentSurface CONSTANT)
    Q_PROPERTY(QColor accentBorder READ accentBorder CONSTANT)
    Q_PROPERTY(QColor accent READ accent CONSTANT)
    Q_PROPERTY(QColor accentBorderStrong READ accentBorderStrong CONSTANT)

public:
    explicit SettingsPalette(QObject* parent = nullptr) : QObject(parent) {}

    [[nodiscard]] static QColor background() { return {0xFF, 0xFF, 0xFF}; } // window background, white fills
    [[nodiscard]] static QColor divider() {
        return {0xEE, 0xF1, 0xF5};
    } // rules, selected option, level-bar track
    [[nodiscard]] static QColor border() {
        return {0xE4, 0xE8, 0xEE};
    } // outlines of secondary buttons and fields
    [[nodiscard]] static QColor textPrimary() { return {0x0B, 0x0F, 0x14}; }   // titles and primary text
    [[nodiscard]] static QColor textSecondary() { return {0x5B, 0x64, 0x72}; } // explanations
    [[nodiscard]] static QColor textTertiary() { return {0x87, 0x91, 0xA0}; }  // captions and hints
    [[nodiscard]] static QColor iconMuted() { return {0xB6, 0xBE, 0xC9}; }     // placeholder avatar
    [[nodiscard]] static QColor surface() {
        return {0xF6, 0xF8, 0xFB};
    } // secondary buttons, fields, unselected options
    [[nodiscard]] static QColor borderStrong() { return {0xCB, 0xD3, 0xDE}; }  // outline of a selected option
    [[nodiscard]] static QColor buttonDark() { return {0x0B, 0x0F, 0x14}; }    // the sign-in button
    [[nodiscard]] static QColor accentSurface() { return {0xEF, 0xF3, 0xFF}; } // the assistant-skill card
    [[nodiscard]] static QColor accentBorder() { return {0xD9, 0xE1, 0xF5}; }  // its outline
    [[nodiscard]] static QColor accent() { return {0x3D, 0x4F, 0xAE}; }        // accent text
    [[nodiscard]] static QColor accentBorderStrong() {
        return {0xC5, 0xCF, 0xEC};
    } // outline of the reinstall button
};

// The level bar's fill: system blue, #C4A35A, system red.
[[nodiscard]] QColor micLevelColor(MicLevelTone tone);

} // namespace sorabeni
