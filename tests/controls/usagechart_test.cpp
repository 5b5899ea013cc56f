// The usage chart on screen: slice colours at known angles, the keys, and the empty cases.
#include "controls/usagechart.h"

#include <gtest/gtest.h>

#include <cmath>

#include "pixels.h"
#include "tests/qstring_printer.h"

using namespace qv;
using qvtest::CountNear;
using qvtest::Grab;
using qvtest::PixelIs;

namespace {

const QColor kUsed(66, 66, 255);
const QColor kFree(255, 20, 255);
const QColor kBack(10, 120, 10);

struct ChartFixture : ::testing::Test {
    CDriveInfo chart;
    void SetUp() override {
        chart.resize(124, 160);
        qvtest::SetBackground(chart, kBack);
    }
    void Set(const char* root, uint64_t used, uint64_t freeBytes) {
        chart.m_strRoot = root;
        chart.m_ullUsedBytes = used;
        chart.m_ullFreeBytes = freeBytes;
        chart.m_ullTotalBytes = used + freeBytes;
    }
    // The point at `degrees` (counter-clockwise from 3 o'clock) and `radius` from the centre (62, 111).
    static QPoint At(double degrees, int radius) {
        const double a = degrees * M_PI / 180.0;
        return QPoint(62 + static_cast<int>(std::lround(std::cos(a) * radius)),
                      111 - static_cast<int>(std::lround(std::sin(a) * radius)));
    }
};

TEST_F(ChartFixture, SliceColoursAtKnownAngles) {
    Set("E:\\", 100ull << 20, 300ull << 20);  // used a quarter, counter-clockwise from 3 o'clock
    const QImage img = Grab(chart);
    for (double deg : {10.0, 45.0, 80.0}) {
        const QPoint p = At(deg, 25);
        EXPECT_TRUE(PixelIs(img, p.x(), p.y(), kUsed)) << deg;
    }
    for (double deg : {100.0, 180.0, 270.0, 350.0}) {
        const QPoint p = At(deg, 25);
        EXPECT_TRUE(PixelIs(img, p.x(), p.y(), kFree)) << deg;
    }
    // The grey 3-pixel rim on the circle, and white between the circle and the control's edge.
    const QPoint rim = At(180.0, 42);
    EXPECT_TRUE(PixelIs(img, rim.x(), rim.y(), QColor(192, 192, 192), 40));
    EXPECT_TRUE(PixelIs(img, 8, 150, Qt::white));
    EXPECT_TRUE(PixelIs(img, 120, 150, Qt::white));
    // The 1-pixel rim of the control is not painted.
    EXPECT_TRUE(PixelIs(img, 0, 100, kBack));
    EXPECT_TRUE(PixelIs(img, 123, 159, kBack));
}

TEST_F(ChartFixture, LegendKeysAndCaptions) {
    Set("E:\\", 1073741824ull, 1048576ull);
    const QImage img = Grab(chart);
    EXPECT_EQ(CountNear(img, QRect(15, 24, 13, 13), kUsed), 169);
    EXPECT_EQ(CountNear(img, QRect(15, 38, 13, 13), kFree), 169);
    EXPECT_TRUE(PixelIs(img, 14, 30, Qt::white));
    EXPECT_TRUE(PixelIs(img, 28, 30, Qt::white));
    // Caption text, dark on white, to the right of the keys in both rows.
    EXPECT_GT(CountNear(img, QRect(32, 24, 90, 11), Qt::black, 120), 20);
    EXPECT_GT(CountNear(img, QRect(32, 38, 90, 11), Qt::black, 120), 20);
    EXPECT_EQ(chart::UsedCaption(chart.m_ullUsedBytes), QStringLiteral("使用領域: 1024.00 MB"));
    EXPECT_EQ(chart::FreeCaption(chart.m_ullFreeBytes), QStringLiteral("空き領域: 1024.00 KB"));
}

TEST_F(ChartFixture, EmptyRootDrawsNothing) {
    Set("", 100, 300);
    const QImage img = Grab(chart);
    EXPECT_EQ(CountNear(img, img.rect(), kBack), 124 * 160);
}

TEST_F(ChartFixture, ZeroTotalShowsOnlyWhite) {
    Set("Q:\\", 0, 0);
    const QImage img = Grab(chart);
    EXPECT_EQ(CountNear(img, QRect(1, 1, 122, 158), Qt::white), 122 * 158);
}

TEST_F(ChartFixture, WholeDiscAndNothing) {
    Set("E:\\", 400, 0);
    QImage img = Grab(chart);
    for (double deg : {45.0, 135.0, 225.0, 315.0}) {
        const QPoint p = At(deg, 25);
        EXPECT_TRUE(PixelIs(img, p.x(), p.y(), kUsed)) << deg;
    }
    EXPECT_EQ(CountNear(img, QRect(0, 60, 124, 100), kFree), 0);

    Set("E:\\", 0, 400);
    img = Grab(chart);
    for (double deg : {45.0, 135.0, 225.0, 315.0}) {
        const QPoint p = At(deg, 25);
        EXPECT_TRUE(PixelIs(img, p.x(), p.y(), kFree)) << deg;
    }
    EXPECT_EQ(CountNear(img, QRect(0, 60, 124, 100), kUsed), 0);
}

TEST_F(ChartFixture, SetRootPathRepaintsFromTheData) {
    // The engine reads the counts; a root it cannot measure leaves them 0: white only.
    chart.SetRootPath("/nonexistent/quorvane");
    EXPECT_EQ(chart.m_strRoot, "/nonexistent/quorvane");
    EXPECT_EQ(chart.m_ullTotalBytes, 0u);
    const QImage img = Grab(chart);
    EXPECT_TRUE(PixelIs(img, 60, 100, Qt::white));
}

}  // namespace
