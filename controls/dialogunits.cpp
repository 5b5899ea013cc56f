#include "controls/dialogunits.h"

#include <QFontMetrics>
#include <QString>

namespace qv {

namespace {

// number x numerator / denominator, rounded half away from zero, without overflowing int.
int MulDiv(int number, int numerator, int denominator) {
    const long long product = static_cast<long long>(number) * numerator;
    const long long half = denominator / 2;
    return static_cast<int>(product >= 0 ? (product + half) / denominator : (product - half) / denominator);
}

}  // namespace

DialogBaseUnits BaseUnitsOf(const QFont& font) {
    // The average width is taken over the 52 Latin letters and rounded to the nearest pixel,
    // as dialog layouts have always measured it.
    const QFontMetrics metrics(font);
    const int width =
        metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return {(width / 26 + 1) / 2, metrics.height()};
}

QRect DialogUnitsToPixels(const QRect& dlu, DialogBaseUnits base) {
    const int left = MulDiv(dlu.left(), base.x, 4);
    const int top = MulDiv(dlu.top(), base.y, 8);
    const int right = MulDiv(dlu.left() + dlu.width(), base.x, 4);
    const int bottom = MulDiv(dlu.top() + dlu.height(), base.y, 8);
    return QRect(left, top, right - left, bottom - top);
}

}  // namespace qv
