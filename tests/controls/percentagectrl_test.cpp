// The partition map as a widget: its owner operations, its pixels and its signals.
#include "controls/percentagectrl.h"

#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QMouseEvent>
#include <vector>

#include "pixels.h"
#include "tests/qstring_printer.h"

using namespace qv;
using qvtest::CountNear;
using qvtest::Grab;
using qvtest::PixelIs;

namespace {

const QColor kGrey(180, 180, 180);
const QColor kRed(250, 0, 0);
const QColor kGreen(0, 255, 0);

void Press(QWidget& w, int x, int y) {
    QMouseEvent e(QEvent::MouseButtonPress, QPointF(x + 0.5, y + 0.5), w.mapToGlobal(QPointF(x, y)),
                  Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &e);
}
void Move(QWidget& w, int x, int y, Qt::MouseButtons buttons = Qt::LeftButton) {
    QMouseEvent e(QEvent::MouseMove, QPointF(x + 0.5, y + 0.5), w.mapToGlobal(QPointF(x, y)), Qt::NoButton,
                  buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &e);
}
void Release(QWidget& w, int x, int y) {
    QMouseEvent e(QEvent::MouseButtonRelease, QPointF(x + 0.5, y + 0.5), w.mapToGlobal(QPointF(x, y)),
                  Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &e);
}

struct Signal {
    CPercentageCtrl* ctrl;
    int index;
};

// A 530 x 80 map with the main window's settings and no border, so client and widget coincide.
struct MapFixture : ::testing::Test {
    CPercentageCtrl map;
    std::vector<Signal> selects;
    std::vector<Signal> moves;
    void SetUp() override {
        map.resize(530, 80);
        map.SetUnitFactor(0.01);
        map.SetStyle(0x1C);
        QObject::connect(&map, &CPercentageCtrl::SelectChanged, [this](CPercentageCtrl* c, int i) {
            selects.push_back({c, i});
        });
        QObject::connect(&map, &CPercentageCtrl::PercentageChanged, [this](CPercentageCtrl* c, int i) {
            moves.push_back({c, i});
        });
    }
};

TEST_F(MapFixture, OwnerOperationsAndTheirOutOfRangeResults) {
    EXPECT_EQ(map.AddItem(100, -1, QStringLiteral("未割り当て"), 0xB4B4B4), 0);
    EXPECT_EQ(map.AddItem(300, 0, QStringLiteral("E: FAT32"), 0xFFFFC8), 1);
    map.SetItemUnallocated(0);
    map.SetItemUnallocated(7);
    EXPECT_EQ(map.GetItemCount(), 2);
    EXPECT_EQ(map.GetItemSize(1), 300u);
    EXPECT_EQ(map.GetItemText(0), QStringLiteral("未割り当て"));
    EXPECT_EQ(map.GetItemData(0), -1);
    EXPECT_DOUBLE_EQ(map.GetItemPercentage(0), 0.25);
    EXPECT_EQ(map.IsItemUnallocated(0), 1);
    EXPECT_EQ(map.IsItemUnallocated(1), 0);

    EXPECT_EQ(map.GetItemSize(2), 0u);
    EXPECT_EQ(map.GetItemSize(-1), 0u);
    EXPECT_EQ(map.GetItemText(2), QString());
    EXPECT_DOUBLE_EQ(map.GetItemPercentage(2), -1.0);
    EXPECT_EQ(map.IsItemUnallocated(-1), -1);
    EXPECT_EQ(map.IsItemUnallocated(2), -1);

    EXPECT_FALSE(map.InsertItem(1, 1, QStringLiteral("x"), 3, 0));
    EXPECT_FALSE(map.InsertItem(1, 1, QStringLiteral("x"), -1, 0));
    EXPECT_TRUE(map.InsertItem(400, 5, QStringLiteral("first"), 0, 0));
    EXPECT_EQ(map.GetItemText(0), QStringLiteral("first"));
    EXPECT_DOUBLE_EQ(map.GetItemPercentage(0), 0.5);
    EXPECT_FALSE(map.SetItem(1, 1, QStringLiteral("x"), 3, 0));
    // A replaced record starts not unallocated.
    EXPECT_TRUE(map.SetItem(400, -1, QStringLiteral("again"), 1, 0xB4B4B4));
    EXPECT_EQ(map.IsItemUnallocated(1), 0);
    EXPECT_DOUBLE_EQ(map.GetItemPercentage(1), 400.0 / 1100.0);

    // Removal leaves the other fractions as they were.
    EXPECT_FALSE(map.RemoveItem(3));
    EXPECT_TRUE(map.RemoveItem(0));
    EXPECT_EQ(map.GetItemCount(), 2);
    EXPECT_DOUBLE_EQ(map.GetItemPercentage(0), 400.0 / 1100.0);

    map.RemoveAllItems();
    EXPECT_EQ(map.GetItemCount(), 0);
    EXPECT_EQ(map.GetSelectedIndex(), -1);
    EXPECT_EQ(map.GetSelectedData(), -1);
    EXPECT_DOUBLE_EQ(map.GetUnitFactor(), 0.01);
    EXPECT_EQ(map.GetStyle(), 0x1Cu);
}

TEST_F(MapFixture, RegionColoursAtTheirPaintedEdges) {
    map.AddItem(5000, -1, QStringLiteral("未割り当て"), 0xB4B4B4);
    map.AddItem(5000, 0, QStringLiteral("E: FAT32"), 0x0000FA);
    const QImage img = Grab(map);
    // Edge at 265: region 0 covers 0..264 with its outline on 0 and 264; region 1 starts at 265.
    EXPECT_TRUE(PixelIs(img, 0, 40, Qt::black));
    EXPECT_TRUE(PixelIs(img, 264, 40, Qt::black));
    EXPECT_TRUE(PixelIs(img, 265, 40, Qt::black));
    EXPECT_TRUE(PixelIs(img, 529, 40, Qt::black));
    EXPECT_TRUE(PixelIs(img, 100, 0, Qt::black));
    EXPECT_TRUE(PixelIs(img, 100, 79, Qt::black));
    EXPECT_TRUE(PixelIs(img, 263, 40, kGrey));
    EXPECT_TRUE(PixelIs(img, 1, 1, kGrey));
    EXPECT_TRUE(PixelIs(img, 266, 40, kRed));
    EXPECT_TRUE(PixelIs(img, 528, 78, kRed));
}

TEST_F(MapFixture, PaintedEdgeHalfStaysDown) {
    // 530 x 0.25 = 132.5: the edge stays at 132, so pixel 132 already belongs to region 1.
    map.AddItem(1, -1, QString(), 0xB4B4B4);
    map.AddItem(3, 0, QString(), 0x0000FA);
    const QImage img = Grab(map);
    EXPECT_TRUE(PixelIs(img, 130, 40, kGrey));
    EXPECT_TRUE(PixelIs(img, 131, 40, Qt::black));
    EXPECT_TRUE(PixelIs(img, 132, 40, Qt::black));
    EXPECT_TRUE(PixelIs(img, 133, 40, kRed));
}

TEST_F(MapFixture, TextColourFollowsTheFill) {
    map.AddItem(5000, -1, QStringLiteral("未割り当て"), 0xB4B4B4);
    map.AddItem(5000, -1, QStringLiteral("ドライブを開けませんでした"), 0x0000FA);
    const QImage img = Grab(map);
    // Black text on the grey, white text on the red, and neither the other way round.
    EXPECT_GT(CountNear(img, QRect(2, 2, 260, 76), Qt::black, 60), 50);
    EXPECT_EQ(CountNear(img, QRect(2, 2, 260, 76), Qt::white, 60), 0);
    EXPECT_GT(CountNear(img, QRect(267, 2, 260, 76), Qt::white, 60), 50);
    EXPECT_EQ(CountNear(img, QRect(267, 2, 260, 76), Qt::black, 60), 0);
}

TEST_F(MapFixture, EmptyMapShowsTheBackgroundInsideItsBorder) {
    map.setFrameStyle(QFrame::Box | QFrame::Plain);
    const QImage img = Grab(map);
    EXPECT_TRUE(PixelIs(img, 0, 0, Qt::black));
    EXPECT_TRUE(PixelIs(img, 529, 79, Qt::black));
    EXPECT_EQ(CountNear(img, QRect(1, 1, 528, 78), Qt::white), 528 * 78);
}

TEST_F(MapFixture, SingleRegionFillsTheBar) {
    // Size 0, as the main window shows a drive it cannot read after a change of drive.
    map.AddItem(0, -1, QStringLiteral("ドライブを開けませんでした"), 0x0000FA);
    QImage img = Grab(map);
    EXPECT_TRUE(PixelIs(img, 1, 1, kRed));
    EXPECT_TRUE(PixelIs(img, 528, 78, kRed));
    EXPECT_TRUE(PixelIs(img, 529, 40, Qt::black));
    // The label alone, centred: white text around the middle row, none in the top and bottom quarters.
    EXPECT_GT(CountNear(img, QRect(100, 30, 330, 20), Qt::white, 60), 30);
    EXPECT_EQ(CountNear(img, QRect(2, 2, 526, 16), Qt::white, 60), 0);
    EXPECT_EQ(CountNear(img, QRect(2, 62, 526, 16), Qt::white, 60), 0);

    map.RemoveAllItems();
    map.AddItem(10000, -1, QStringLiteral("ドライブを開けませんでした"), 0x0000FA);
    img = Grab(map);
    EXPECT_TRUE(PixelIs(img, 528, 78, kRed));
    // Label and size line: text reaches below the middle now.
    EXPECT_GT(CountNear(img, QRect(200, 42, 130, 20), Qt::white, 60), 20);
}

TEST_F(MapFixture, ClickSelectsInGreenAndSignals) {
    map.AddItem(5000, -1, QStringLiteral("未割り当て"), 0xB4B4B4);
    map.AddItem(5000, 7, QStringLiteral("E: FAT32"), 0x0000FA);
    Press(map, 400, 10);
    ASSERT_EQ(selects.size(), 1u);
    EXPECT_EQ(selects[0].ctrl, &map);
    EXPECT_EQ(selects[0].index, 1);
    EXPECT_EQ(map.GetSelectedIndex(), 1);
    EXPECT_EQ(map.GetSelectedData(), 7);
    EXPECT_TRUE(map.IsItemSelected(1));
    QImage img = Grab(map);
    EXPECT_TRUE(PixelIs(img, 300, 5, kGreen));
    EXPECT_TRUE(PixelIs(img, 100, 5, kGrey));
    // A selected region keeps the text colour of its normal fill: white on green.
    EXPECT_GT(CountNear(img, QRect(267, 2, 260, 76), Qt::white, 60), 50);

    // Again on the same region: the signal comes again.
    Press(map, 300, 70);
    ASSERT_EQ(selects.size(), 2u);
    EXPECT_EQ(selects[1].index, 1);

    // Exactly on the edge (265): nothing, and the highlight stays.
    Press(map, 265, 40);
    EXPECT_EQ(selects.size(), 2u);
    EXPECT_EQ(map.GetSelectedIndex(), 1);
    img = Grab(map);
    EXPECT_TRUE(PixelIs(img, 300, 5, kGreen));

    Press(map, 10, 40);
    ASSERT_EQ(selects.size(), 3u);
    EXPECT_EQ(selects[2].index, 0);
    EXPECT_EQ(map.GetSelectedData(), -1);
    img = Grab(map);
    EXPECT_TRUE(PixelIs(img, 100, 5, kGreen));
    EXPECT_TRUE(PixelIs(img, 300, 5, kRed));
    EXPECT_TRUE(moves.empty());
}

TEST_F(MapFixture, RefillKeepsTheSelectionValuesButNotTheHighlight) {
    map.AddItem(5000, 3, QStringLiteral("a"), 0xB4B4B4);
    map.AddItem(5000, 4, QStringLiteral("b"), 0xB4B4B4);
    Press(map, 100, 10);
    map.RemoveAllItems();
    map.AddItem(5000, 3, QStringLiteral("a"), 0xB4B4B4);
    EXPECT_FALSE(map.IsItemSelected(0));
    EXPECT_EQ(map.GetSelectedIndex(), 0);
    EXPECT_EQ(map.GetSelectedData(), 3);
}

TEST_F(MapFixture, EllipsisShortensTheSizeLineInANarrowRegion) {
    map.AddItem(9000, 0, QStringLiteral("C:"), 0xFFFFC8);
    map.AddItem(12345, 1, QStringLiteral("F:"), 0x0000FA);  // wide enough for "123.45 GB"
    map.AddItem(100, 2, QStringLiteral("G:"), 0xFFFFC8);
    // A region of a few pixels: shortened to "..." at the shortest, and its text is clipped to it.
    const QImage img = Grab(map);
    EXPECT_GT(CountNear(img, QRect(300, 2, 200, 76), Qt::white, 60), 50);
}

TEST_F(MapFixture, VerticalStylesStackRegionsAndTurnTheText) {
    map.resize(120, 400);
    map.SetStyle(PCS_VERTICAL | PCS_VERTICALTEXT | PCS_CLIPTEXT);
    map.AddItem(10000, 0, QStringLiteral("E: FAT32"), 0x0000FA);
    map.AddItem(10000, 1, QStringLiteral("F: FAT32"), 0xB4B4B4);
    const QImage img = Grab(map);
    // Edge at 200 down the height: red above, grey below, outlines on 199 and 200.
    EXPECT_TRUE(PixelIs(img, 2, 2, kRed));
    EXPECT_TRUE(PixelIs(img, 60, 199, Qt::black));
    EXPECT_TRUE(PixelIs(img, 60, 200, Qt::black));
    EXPECT_TRUE(PixelIs(img, 117, 397, kGrey));
    // The white text of the red region runs up the screen: its extent is taller than wide, and the
    // label and the size line stand side by side rather than on top of each other.
    QRect box;
    for (int y = 1; y < 199; ++y)
        for (int x = 1; x < 119; ++x)
            if (qvtest::Near(img.pixelColor(x, y), Qt::white, 60)) box |= QRect(x, y, 1, 1);
    ASSERT_FALSE(box.isEmpty());
    EXPECT_GT(box.height(), box.width());
    EXPECT_GT(box.width(), 18);
}

// Drag mode: the control's default style.
struct DragFixture : MapFixture {
    void SetUp() override {
        MapFixture::SetUp();
        map.resize(100, 20);
        map.SetStyle(PCS_CLIPTEXT);
        map.AddItem(50, 0, QString(), 0xB4B4B4);
        map.AddItem(50, 1, QString(), 0xFFFFC8);
    }
};

TEST_F(DragFixture, GrabZoneIsThreePixelsInclusive) {
    Press(map, 54, 10);
    EXPECT_FALSE(map.IsDragging());
    Press(map, 46, 10);
    EXPECT_FALSE(map.IsDragging());
    Press(map, 53, 10);
    EXPECT_TRUE(map.IsDragging());
    Release(map, 53, 10);
    EXPECT_FALSE(map.IsDragging());
    Press(map, 47, 10);
    EXPECT_TRUE(map.IsDragging());
    Release(map, 47, 10);
    EXPECT_TRUE(selects.empty());
    EXPECT_TRUE(moves.empty());
}

TEST_F(DragFixture, EveryMoveSignalsAndKeepsThePairsSum) {
    Press(map, 50, 10);
    ASSERT_TRUE(map.IsDragging());
    Move(map, 75, 10);
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].ctrl, &map);
    EXPECT_EQ(moves[0].index, 0);
    EXPECT_EQ(map.GetItemSize(0), 75u);
    EXPECT_EQ(map.GetItemSize(1), 25u);
    EXPECT_DOUBLE_EQ(map.GetItemPercentage(0), 0.75);
    EXPECT_DOUBLE_EQ(map.GetItemPercentage(1), 0.25);
    // Left of the control: region 0 collapses, region 1 takes the pair.
    Move(map, -30, 10);
    EXPECT_EQ(moves.size(), 2u);
    EXPECT_EQ(map.GetItemSize(0), 0u);
    EXPECT_EQ(map.GetItemSize(1), 100u);
    EXPECT_DOUBLE_EQ(map.GetItemPercentage(0), 0.0);
    EXPECT_DOUBLE_EQ(map.GetItemPercentage(1), 1.0);
    Move(map, 60, 10);
    EXPECT_EQ(moves.size(), 3u);
    EXPECT_EQ(map.GetItemSize(0) + map.GetItemSize(1), 100u);
    EXPECT_DOUBLE_EQ(map.GetItemPercentage(0) + map.GetItemPercentage(1), 1.0);
    Release(map, 60, 10);
    EXPECT_FALSE(map.IsDragging());
    // After the release moves change nothing and send nothing.
    Move(map, 10, 10, Qt::NoButton);
    EXPECT_EQ(moves.size(), 3u);
    const QImage img = Grab(map);
    EXPECT_TRUE(PixelIs(img, 58, 10, kGrey));
    EXPECT_TRUE(PixelIs(img, 62, 10, QColor(200, 255, 255)));
}

TEST_F(DragFixture, SelectionModeNeverGrabs) {
    map.SetStyle(PCS_SELECT);
    Press(map, 50, 10);
    EXPECT_FALSE(map.IsDragging());
}

TEST_F(DragFixture, LostButtonEndsTheDrag) {
    Press(map, 50, 10);
    Move(map, 70, 10, Qt::NoButton);
    EXPECT_FALSE(map.IsDragging());
    EXPECT_TRUE(moves.empty());
}

TEST(MapFonts, JapaneseFaceIsInstalled) {
    EXPECT_TRUE(QFontDatabase::families().contains(QStringLiteral("IPAGothic")));
    EXPECT_TRUE(QFontDatabase::families().contains(QStringLiteral("DejaVu Sans")));
}

}  // namespace
