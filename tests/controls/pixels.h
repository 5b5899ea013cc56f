// Small helpers for checking rendered pixels.
#pragma once

#include <gtest/gtest.h>

#include <QColor>
#include <QCoreApplication>
#include <QImage>
#include <QPalette>
#include <QRect>
#include <QWidget>
#include <cstdlib>

namespace qvtest {

// Gives a widget a plain background of its own, so what a control leaves unpainted can be told apart.
inline void SetBackground(QWidget& w, QColor c) {
    w.setAutoFillBackground(true);
    QPalette pal = w.palette();
    pal.setColor(QPalette::Window, c);
    w.setPalette(pal);
}

inline QImage Grab(QWidget& w) {
    return w.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

inline bool Near(QColor a, QColor b, int tolerance = 0) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// Pixels in r whose colour is within tolerance of c.
inline int CountNear(const QImage& img, const QRect& r, QColor c, int tolerance = 0) {
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (Near(img.pixelColor(x, y), c, tolerance)) ++n;
    return n;
}

inline ::testing::AssertionResult PixelIs(const QImage& img, int x, int y, QColor c, int tolerance = 0) {
    const QColor got = img.pixelColor(x, y);
    if (Near(got, c, tolerance)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pixel (" << x << "," << y << ") is " << got.name().toStdString()
                                         << ", expected " << c.name().toStdString();
}

}  // namespace qvtest
