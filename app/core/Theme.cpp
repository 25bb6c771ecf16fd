/*
 * Fixed colour values, built anew on each call from red, green and blue parts from 0 to 255, with
 * no shared state.
 */
#include "app/core/Theme.hpp"

namespace sorabeni::theme {

QList<QColor> gradientStops() {
    return {QColor(126, 214, 229), QColor(79, 163, 247), QColor(108, 124, 240), QColor(177, 138, 230)};
}

QColor red() {
    return {255, 59, 48};
}
QColor green() {
    return {52, 199, 89};
}
QColor orange() {
    return {255, 149, 0};
}
QColor blue() {
    return {0, 122, 255};
}
QColor teal() {
    return {48, 176, 199};
}
QColor purple() {
    return {175, 82, 222};
}
QColor pink() {
    return {255, 45, 85};
}
QColor brown() {
    return {162, 132, 94};
}
QColor indigo() {
    return {88, 86, 214};
}
QColor gray() {
    return {142, 142, 147};
}

// The text and fill levels are black with falling opacity, the fourth number: 217 of 255 is about
// 85%, then 50%, 26%, 10% and, for the fill, 6%. What lies behind them shows through.
QColor primaryText() {
    return {0, 0, 0, 217};
}
QColor secondaryText() {
    return {0, 0, 0, 128};
}
QColor tertiaryText() {
    return {0, 0, 0, 66};
}
QColor quaternaryText() {
    return {0, 0, 0, 26};
}
QColor quaternaryFill() {
    return {0, 0, 0, 15};
}
QColor controlBackground() {
    return {255, 255, 255};
}

} // namespace sorabeni::theme
