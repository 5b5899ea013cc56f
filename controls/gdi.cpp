/*
 * Maps the system colour indices onto roles of the application's current palette, and gives the
 * font family lists, each with a Latin face first and IPAGothic after it.
 */
#include "controls/gdi.h"

#include <QGuiApplication>
#include <QPalette>

namespace qv {

COLORREF GetSysColor(int index) {
    const QPalette pal = QGuiApplication::palette();
    switch (index) {
        case COLOR_WINDOW:
            return FromQColor(pal.color(QPalette::Base));
        case COLOR_WINDOWTEXT:
            return FromQColor(pal.color(QPalette::WindowText));
        case COLOR_BTNFACE:
            return FromQColor(pal.color(QPalette::Button));
        case COLOR_BTNSHADOW:
            return FromQColor(pal.color(QPalette::Dark));
        // Any index other than the four named ones yields 0, which is black in the 0x00BBGGRR
        // layout.
        default:
            return 0;
    }
}

QStringList UiGothicFamilies() {
    return {QStringLiteral("DejaVu Sans"), QStringLiteral("IPAGothic")};
}

QStringList FixedGothicFamilies() {
    return {QStringLiteral("DejaVu Sans Mono"), QStringLiteral("IPAGothic")};
}

}  // namespace qv
