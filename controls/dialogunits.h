// Dialog units: the windows are laid out in the units their templates were designed in, a quarter
// of the font's average character width across and an eighth of its height down, so that a layout
// grows with its font.
#pragma once

#include <QFont>
#include <QRect>

namespace qv {

// The size in pixels of a dialog unit's base: the font's average character width and its height.
struct DialogBaseUnits {
    int x = 0;
    int y = 0;
};
DialogBaseUnits BaseUnitsOf(const QFont& font);
// A rectangle in dialog units (left, top, width, height) in pixels; the edges are rounded
// separately, so neighbouring controls never overlap by a rounding.
QRect DialogUnitsToPixels(const QRect& dlu, DialogBaseUnits base);

}  // namespace qv
