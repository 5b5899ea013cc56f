// The off-screen surface: covered area, background, copy-back, transformed and paged targets.
#include "controls/memdc.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QPaintEvent>
#include <QPdfWriter>

#include "pixels.h"

using namespace qv;
using qvtest::CountNear;
using qvtest::PixelIs;

namespace {

// A 40 x 40 blue image, so every pixel the surface writes back stands out against the untouched
// blue.
QImage Canvas() {
    QImage img(40, 40, QImage::Format_RGB32);
    img.fill(Qt::blue);
    return img;
}

TEST(MemDC, StartsFilledWithTheTargetsBackground) {
    QImage img = Canvas();
    {
        QPainter dc(&img);
        const QRect area(10, 10, 20, 20);
        CMemDC mem(&dc, &area);
        EXPECT_TRUE(mem.IsMemDC());
        // Given a rectangle, the surface covers exactly that rectangle, here 20 x 20 = 400 pixels.
        EXPECT_EQ(mem.CoveredRect(), area);
    }
    // A fresh painter's background is white.
    EXPECT_EQ(CountNear(img, QRect(10, 10, 20, 20), Qt::white), 400);
    EXPECT_TRUE(PixelIs(img, 9, 9, Qt::blue));
    EXPECT_TRUE(PixelIs(img, 30, 30, Qt::blue));

    {
        QPainter dc(&img);
        // The background is read when the surface is built, so it must be set first: the 5 x 5
        // area then comes back as 25 yellow pixels.
        dc.setBackground(Qt::yellow);
        const QRect area(0, 0, 5, 5);
        CMemDC mem(&dc, &area);
    }
    EXPECT_EQ(CountNear(img, QRect(0, 0, 5, 5), Qt::yellow), 25);
}

TEST(MemDC, DrawingOutsideTheAreaLeavesNoTrace) {
    QImage img = Canvas();
    {
        QPainter dc(&img);
        const QRect area(10, 10, 20, 20);
        CMemDC mem(&dc, &area);
        // The fill spans the whole 40 x 40 canvas, but only the 20 x 20 area is copied back: 400
        // red pixels, and the 40 x 10 band above stays 400 blue.
        mem->fillRect(QRect(0, 0, 40, 40), Qt::red);
        // Nothing reaches the target before the surface is destroyed.
        EXPECT_TRUE(PixelIs(img, 15, 15, Qt::blue));
    }
    EXPECT_EQ(CountNear(img, QRect(10, 10, 20, 20), Qt::red), 400);
    EXPECT_EQ(CountNear(img, QRect(0, 0, 40, 10), Qt::blue), 400);
    EXPECT_TRUE(PixelIs(img, 35, 35, Qt::blue));
}

TEST(MemDC, ScaledTargetLinesUp) {
    QImage img = Canvas();
    {
        QPainter dc(&img);
        dc.scale(2, 2);
        // Scale then translate maps logical x to device (x + 1) * 2, so logical 4 lands on device
        // pixel 10.
        dc.translate(1, 1);
        const QRect area(4, 4, 10, 10);  // device pixels 10..29
        CMemDC mem(&dc, &area);
        mem->fillRect(QRect(4, 4, 5, 5), Qt::green);  // device pixels 10..19
    }
    EXPECT_EQ(CountNear(img, QRect(10, 10, 10, 10), Qt::green), 100);
    // The unfilled lower part of the area comes back in the surface's white background.
    EXPECT_EQ(CountNear(img, QRect(20, 20, 10, 10), Qt::white), 100);
    EXPECT_TRUE(PixelIs(img, 9, 9, Qt::blue));
    EXPECT_TRUE(PixelIs(img, 30, 30, Qt::blue));
}

TEST(MemDC, WithoutARectangleCoversTheClipBox) {
    QImage img = Canvas();
    {
        QPainter dc(&img);
        dc.setClipRect(QRect(5, 6, 7, 8));
        CMemDC mem(&dc);
        EXPECT_EQ(mem.CoveredRect(), QRect(5, 6, 7, 8));
    }
    {
        QPainter dc(&img);
        CMemDC mem(&dc);
        // With no clip set, the clip box is the whole 40 x 40 device.
        EXPECT_EQ(mem.CoveredRect(), QRect(0, 0, 40, 40));
    }
}

// A widget that records what its surface covered during a partial repaint.
class Probe : public QWidget {
  public:
    QRect covered;
    // Counts paint events, so the test can tell that the repaint really ran before reading
    // covered.
    int paints = 0;

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter dc(this);
        CMemDC mem(&dc);
        covered = mem.CoveredRect();
        mem->fillRect(rect(), Qt::darkCyan);
        ++paints;
    }
};

TEST(MemDC, InAPaintCoversOnlyTheUpdateArea) {
    QWidget top;
    top.resize(200, 200);
    auto* probe = new Probe;
    probe->setParent(&top);
    probe->setGeometry(30, 40, 100, 80);
    top.show();
    QCoreApplication::processEvents();
    const int before = probe->paints;
    // The rectangle is in the probe's own coordinates, and the surface covers just this 5 x 6
    // part, not the probe's whole 100 x 80.
    probe->repaint(QRect(10, 12, 5, 6));
    ASSERT_GT(probe->paints, before);
    EXPECT_EQ(probe->covered, QRect(10, 12, 5, 6));
}

TEST(MemDC, PagedTargetDrawsStraightThroughAndSurvives) {
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    QPdfWriter writer(&out);
    QPainter dc(&writer);
    ASSERT_TRUE(dc.isActive());
    {
        const QRect area(0, 0, 100, 100);
        CMemDC mem(&dc, &area);
        // On a paged device no surface is made: the dereference yields the original painter, and
        // the painter stays active afterwards for further drawing and end().
        EXPECT_FALSE(mem.IsMemDC());
        EXPECT_EQ(&*mem, &dc);
        mem->drawLine(0, 0, 100, 100);
    }
    EXPECT_TRUE(dc.isActive());
    dc.drawLine(0, 100, 100, 0);
    EXPECT_TRUE(dc.end());
    EXPECT_GT(out.data().size(), 100);
}

}  // namespace
