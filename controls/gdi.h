// The small value types the controls share with the platform they were first drawn on: colours as
// 0x00BBGGRR values, the system colours, rectangles whose right and bottom edges are exclusive, and
// the font families that stand in for the Japanese system faces.
#pragma once

#include <QColor>
#include <QRect>
#include <QStringList>
#include <cstdint>

namespace qv {

// A colour laid out 0x00BBGGRR, the form every owner of these controls passes colours in.
using COLORREF = uint32_t;

constexpr COLORREF RGB(int r, int g, int b) {
    return static_cast<COLORREF>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}
constexpr int GetRValue(COLORREF c) {
    return static_cast<int>(c & 0xFF);
}
constexpr int GetGValue(COLORREF c) {
    return static_cast<int>((c >> 8) & 0xFF);
}
constexpr int GetBValue(COLORREF c) {
    return static_cast<int>((c >> 16) & 0xFF);
}

inline QColor ToQColor(COLORREF c) {
    return QColor(GetRValue(c), GetGValue(c), GetBValue(c));
}
inline COLORREF FromQColor(const QColor& c) {
    return RGB(c.red(), c.green(), c.blue());
}

// The system colours the controls take when they are constructed, read from the application's
// palette: the button face is the dialog background, the button shadow the frame colour.
enum SysColorIndex { COLOR_WINDOW = 5, COLOR_WINDOWTEXT = 8, COLOR_BTNFACE = 15, COLOR_BTNSHADOW = 16 };
COLORREF GetSysColor(int index);

// A rectangle given by its four edges, right and bottom exclusive, so that Width() and Height() are
// right - left and bottom - top. The controls' geometry is written in these terms; the helpers turn
// it into the QRect a fill or a 1-pixel outline of exactly those pixels needs.
struct GdiRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    constexpr int Width() const { return right - left; }
    constexpr int Height() const { return bottom - top; }
    constexpr bool operator==(const GdiRect&) const = default;
    // The pixels left..right-1 by top..bottom-1, for fillRect and clip rectangles.
    QRect FillRect() const { return QRect(left, top, Width(), Height()); }
    // The rectangle whose 1-pixel outline (QPainter::drawRect) runs on exactly those pixels.
    QRect OutlineRect() const { return QRect(left, top, Width() - 1, Height() - 1); }
    static GdiRect FromQRect(const QRect& r) {
        return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
    }
};

// "MS UI Gothic": a Latin face first, then IPAGothic for the Japanese glyphs.
QStringList UiGothicFamilies();
// "ＭＳ ゴシック", the fixed-pitch Gothic: a fixed-pitch Latin face first, then IPAGothic.
QStringList FixedGothicFamilies();

}  // namespace qv
