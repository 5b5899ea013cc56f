// The map's and the chart's geometry as tables of cases, without a window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controls/percentagegeometry.h"
#include "controls/usagechart.h"
#include "engine/text/tr.h"
#include "tests/qstring_printer.h"

using namespace qv;
using namespace qv::pctmap;

namespace {

struct FractionCase {
    std::vector<uint32_t> sizes;
    std::vector<double> expect;
};
const FractionCase kFractionCases[] = {
    {{1}, {1.0}},
    {{0}, {0.0}},  // a lone empty region: no width of its own, yet it fills the bar as the last one
    {{1, 1}, {0.5, 0.5}},
    {{1, 3}, {0.25, 0.75}},
    {{2, 0, 2}, {0.5, 0.0, 0.5}},
    {{0, 0, 0}, {0.0, 0.0, 0.0}},              // an all-empty list: every fraction 0 rather than 0/0
    {{0xFFFFFFFFu, 0xFFFFFFFFu}, {0.5, 0.5}},  // summed in double precision, no 32-bit overflow
};

TEST(MapFractions, SizeOverSum) {
    for (const auto& c : kFractionCases) {
        const std::vector<double> got = Fractions(c.sizes);
        ASSERT_EQ(got.size(), c.expect.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_DOUBLE_EQ(got[i], c.expect[i]) << "case of " << c.sizes.size();
    }
}

struct RoundCase {
    double t;
    int expect;
};
const RoundCase kRoundCases[] = {
    {2.0, 2},       {2.25, 2}, {2.5, 2},  // exactly one half stays down
    {2.5000001, 3}, {2.75, 3}, {0.0, 0}, {0.5, 0}, {0.75, 1},
};

TEST(MapEdges, HalfStaysDown) {
    for (const auto& c : kRoundCases) EXPECT_EQ(RoundEdge(c.t), c.expect) << c.t;
}

struct EdgeCase {
    std::vector<double> fractions;
    int extent;
    std::vector<int> expect;
};
const EdgeCase kEdgeCases[] = {
    {{0.25, 0.75}, 10, {2, 10}},                        // 2.5 stays at 2
    {{0.375, 0.625}, 4, {1, 4}},                        // 1.5 stays at 1
    {{0.3125, 0.6875}, 8, {2, 8}},                      // 2.5 again
    {{0.25, 0.25, 0.5}, 6, {1, 3, 6}},                  // cumulative: 1.5 -> 1, 3.0 -> 3
    {{1.0 / 3, 1.0 / 3, 1.0 / 3}, 100, {33, 67, 100}},  // 66.67 rounds up from the running sum
    {{0.5}, 530, {530}},                                // a single region reaches the far side
    {{0.0}, 530, {530}},                                // even with size 0
    {{0.1, 0.1}, 530, {53, 530}},           // the last region reaches the far side whatever its fraction
    {{0.5, 0.0, 0.5}, 100, {50, 50, 100}},  // a zero-size region has no width
    {{}, 100, {}},
};

TEST(MapEdges, FromCumulativeSum) {
    for (const auto& c : kEdgeCases) EXPECT_EQ(PaintedEdges(c.fractions, c.extent), c.expect) << c.extent;
}

// A map one selects from: every region at least six pixels, taken from the widest.
TEST(MapEdges, EveryRegionWideEnoughToClick) {
    const EdgeCase cases[] = {
        {{0.002, 0.998}, 530, {6, 530}},                    // a 4 GB swap on a 2 TB drive: one pixel, now six
        {{0.5, 0.0, 0.5}, 100, {47, 53, 100}},              // a zero-size region too, from the widest first
        {{0.0, 0.0, 1.0}, 100, {6, 12, 100}},               // several narrow ones from one wide one
        {{0.25, 0.25, 0.5}, 6, {1, 3, 6}},                  // no room for six each: drawn as painted
        {{1.0 / 3, 1.0 / 3, 1.0 / 3}, 100, {33, 67, 100}},  // wide enough already: unchanged
    };
    for (const auto& c : cases) EXPECT_EQ(ClickableEdges(c.fractions, c.extent), c.expect) << c.extent;
}

struct HitCase {
    std::vector<double> fractions;
    int width;
    int x;
    int expect;
};
const HitCase kHitCases[] = {
    {{0.5, 0.5}, 100, 1, 0},
    {{0.5, 0.5}, 100, 49, 0},
    {{0.5, 0.5}, 100, 50, -1},  // on the edge
    {{0.5, 0.5}, 100, 51, 1},
    {{0.5, 0.5}, 100, 99, 1},
    {{0.5, 0.5}, 100, 100, -1},
    {{0.5, 0.5}, 100, 0, -1},  // the left edge too
    {{0.5, 0.5}, 100, -5, -1},
    {{0.5, 0.5}, 100, 140, -1},
    // Truncated edges 33, 66, 99: x = 99 is on the last edge (not forced to the width), and 66 is an
    // edge here though the painted one is 67.
    {{1.0 / 3, 1.0 / 3, 1.0 / 3}, 100, 99, -1},
    {{1.0 / 3, 1.0 / 3, 1.0 / 3}, 100, 66, -1},
    {{1.0 / 3, 1.0 / 3, 1.0 / 3}, 100, 67, 2},
    {{1.0 / 3, 1.0 / 3, 1.0 / 3}, 100, 34, 1},
    {{0.5, 0.0, 0.5}, 100, 50, -1},  // a zero-size region can never be hit
    {{}, 100, 10, -1},
};

TEST(MapSelection, StrictHitTest) {
    for (const auto& c : kHitCases)
        EXPECT_EQ(HitTestSelect(c.fractions, c.width, c.x), c.expect) << "x " << c.x;
}

struct GrabCase {
    std::vector<double> fractions;
    std::vector<uint32_t> sizes;
    int p;
    bool skipZero;
    int expect;
};
const GrabCase kGrabCases[] = {
    {{0.5, 0.5}, {50, 50}, 47, true, 0},
    {{0.5, 0.5}, {50, 50}, 53, true, 0},  // 3 px, inclusive
    {{0.5, 0.5}, {50, 50}, 46, true, -1},
    {{0.5, 0.5}, {50, 50}, 54, true, -1},   // 4 px away
    {{0.5, 0.5}, {50, 50}, 100, true, -1},  // the far side is no boundary
    // Zero-size neighbours: boundaries 0 and 1 both at 50.
    {{0.5, 0.0, 0.5}, {50, 0, 50}, 50, true, 0},   // at the spot: the first
    {{0.5, 0.0, 0.5}, {50, 0, 50}, 48, true, 0},   // before it: the first
    {{0.5, 0.0, 0.5}, {50, 0, 50}, 51, true, 1},   // after it: the last
    {{0.5, 0.0, 0.5}, {50, 0, 50}, 51, false, 0},  // the hover test takes the first found
    {{0.25, 0.0, 0.0, 0.75}, {25, 0, 0, 75}, 27, true, 2},
};

TEST(MapDrag, GrabZone) {
    for (const auto& c : kGrabCases)
        EXPECT_EQ(FindBoundary(c.fractions, c.sizes, 100, c.p, c.skipZero), c.expect) << "p " << c.p;
}

struct DragCase {
    const char* what;
    DragAnchor anchor;
    int p;
    int extent;
    int count;
    double before;
    uint64_t total;
    DragPair expect;
};
const DragCase kDragCases[] = {
    {"boundary 0 left of the control", {0, 50, 0.5, 50, 0.5}, -20, 100, 2, 0.0, 100, {0.0, 0, 1.0, 100}},
    {"last boundary past the far side", {0, 50, 0.5, 50, 0.5}, 150, 100, 2, 0.0, 100, {1.0, 100, 0.0, 0}},
    {"inner boundary past the next region", {1, 16, 0.25, 16, 0.25}, 60, 64, 4, 0.25, 64, {0.5, 32, 0.0, 0}},
    {"inner boundary past its own region", {1, 16, 0.25, 16, 0.25}, -30, 64, 4, 0.25, 64, {0.0, 0, 0.5, 32}},
    {"inner move, proportional size", {1, 16, 0.25, 16, 0.25}, 24, 64, 4, 0.25, 64, {0.125, 8, 0.375, 24}},
    {"inner move the other way", {1, 16, 0.25, 16, 0.25}, 40, 64, 4, 0.25, 64, {0.375, 24, 0.125, 8}},
    {"zero-size region grows from the total",
     {0, 0, 0.0, 100, 0.5},
     16,
     64,
     3,
     0.0,
     200,
     {0.25, 50, 0.25, 50}},
    {"no move", {0, 50, 0.5, 50, 0.5}, 50, 100, 2, 0.0, 100, {0.5, 50, 0.5, 50}},
};

TEST(MapDrag, Arithmetic) {
    for (const auto& c : kDragCases) {
        const DragPair got = DragStep(c.anchor, c.p, c.extent, c.count, c.before, c.total);
        EXPECT_DOUBLE_EQ(got.percent1, c.expect.percent1) << c.what;
        EXPECT_EQ(got.size1, c.expect.size1) << c.what;
        EXPECT_DOUBLE_EQ(got.percent2, c.expect.percent2) << c.what;
        EXPECT_EQ(got.size2, c.expect.size2) << c.what;
        // The pair keeps its sums.
        EXPECT_EQ(got.size1 + got.size2, c.anchor.size1 + c.anchor.size2) << c.what;
        EXPECT_DOUBLE_EQ(got.percent1 + got.percent2, c.anchor.percent1 + c.anchor.percent2) << c.what;
    }
}

TEST(MapDrag, InnerBoundaryIsNotClamped) {
    // k = 0 of 3 regions: p is held at 0 only on the left, not on the right.
    const DragAnchor a{0, 25, 0.25, 25, 0.25};
    EXPECT_EQ(DragStep(a, 200, 100, 3, 0.0, 100), (DragPair{0.5, 50, 0.0, 0}));
    const DragAnchor last{1, 25, 0.25, 50, 0.5};
    // k = count - 2 is not held on the left.
    EXPECT_EQ(DragStep(last, -100, 100, 3, 0.25, 100), (DragPair{0.0, 0, 0.75, 75}));
}

TEST(MapSizeLine, UnitFactor) {
    EXPECT_EQ(FormatSizeLine(12345, 0.01), QStringLiteral("123.45 GB"));
    EXPECT_EQ(FormatSizeLine(10000, 0.01), QStringLiteral("100.00 GB"));
    EXPECT_EQ(FormatSizeLine(3, 1.0), QStringLiteral("3.00 GB"));
    EXPECT_EQ(FormatSizeLine(0, 0.01), QString());
}

TEST(MapSizeLine, EllipsisSequence) {
    std::vector<QString> steps;
    // Nothing but the three dots fits.
    const auto widthOf = [](const QString& s) { return s == QLatin1String("...") ? 0 : 1000; };
    EXPECT_EQ(ShortenSizeLine(QStringLiteral("123.45 GB"), 10, widthOf, &steps), QStringLiteral("..."));
    const std::vector<QString> expect = {
        QStringLiteral("123.45 G..."), QStringLiteral("123.45 ..."), QStringLiteral("123.45..."),
        QStringLiteral("123.4..."),    QStringLiteral("123..."),     QStringLiteral("123..."),
        QStringLiteral("12..."),       QStringLiteral("1..."),       QStringLiteral("..."),
    };
    EXPECT_EQ(steps, expect);
}

TEST(MapSizeLine, StopsWhenItFits) {
    const auto tenPerChar = [](const QString& s) { return static_cast<int>(s.size()) * 10; };
    EXPECT_EQ(ShortenSizeLine(QStringLiteral("123.45 GB"), 90, tenPerChar), QStringLiteral("123.45 GB"));
    EXPECT_EQ(ShortenSizeLine(QStringLiteral("123.45 GB"), 89, tenPerChar), QStringLiteral("123.4..."));
    EXPECT_EQ(ShortenSizeLine(QStringLiteral("123.45 GB"), 100, tenPerChar), QStringLiteral("123.45 GB"));
    EXPECT_EQ(ShortenSizeLine(QStringLiteral("123.45 GB"), 60, tenPerChar), QStringLiteral("123..."));
    EXPECT_EQ(ShortenSizeLine(QStringLiteral("123.45 GB"), -4, tenPerChar), QStringLiteral("..."));
}

struct ColorCase {
    COLORREF fill;
    COLORREF expect;
};
const ColorCase kColorCases[] = {
    {0xB4B4B4, 0x000000},            // 181.8: the free-space grey takes black
    {0x0000FA, 0xFFFFFF},            // 75: the error red takes white
    {RGB(0, 195, 100), 0x000000},    // exactly 128: not below, black
    {RGB(0, 195, 99), 0xFFFFFF},     // 127.89: white
    {RGB(127, 127, 127), 0x000000},  // 128.27 (weights sum to 1.01)
    {RGB(126, 126, 126), 0xFFFFFF},  // 127.26
    {0x00FF00, 0x000000},            // green 153
    {0xFFFFC8, 0x000000},           {0x00FFFF, 0x000000},
};

TEST(MapTextColor, BrightnessThreshold) {
    EXPECT_DOUBLE_EQ(Brightness(RGB(0, 195, 100)), 128.0);
    for (const auto& c : kColorCases) EXPECT_EQ(TextColorFor(c.fill), c.expect) << std::hex << c.fill;
}

struct PlaceCase {
    GdiRect region;
    int sw, sh, nw, nh;
    bool vertical;
    TextPlacement expect;
};
const PlaceCase kPlaceCases[] = {
    {{0, 0, 100, 80}, 60, 14, 40, 14, false, {20, 26, 30, 33, true}},
    {{10, 0, 70, 80}, 60, 14, 40, 14, false, {10, 26, 20, 33, false}},  // x1 = left: does not fit
    {{10, 0, 72, 80}, 60, 14, 40, 14, false, {11, 26, 21, 33, false}},  // x1 = left + 1: still not
    {{10, 0, 74, 80}, 60, 14, 40, 14, false, {12, 26, 22, 33, true}},
    {{0, 0, 100, 30}, 60, 14, 40, 14, false, {20, 1, 30, 8, false}},  // y1 = top + 1: too low a bar
    {{0, 0, 55, 80}, 60, 14, 40, 14, false, {-2, 26, 7, 33, false}},  // halving truncates toward zero
    {{0, 0, 30, 200}, 60, 14, 40, 14, true, {8, 130, 8, 120, true}},
    {{0, 0, 30, 50}, 60, 14, 40, 14, true, {8, 55, 8, 45, false}},  // y1 not above the bottom
};

TEST(MapText, Placement) {
    for (const auto& c : kPlaceCases) {
        const TextPlacement t = PlaceText(c.region, c.sw, c.sh, c.nw, c.nh, c.vertical);
        EXPECT_EQ(t, c.expect) << c.region.left << "," << c.region.right << " got " << t.x1 << "," << t.y1
                               << "," << t.x2 << "," << t.y2 << " fits " << t.fits;
    }
}

// Whether a region shows its whole text, which decides whether it offers it as a tip.
struct WholeCase {
    GdiRect region;
    bool hasSizeLine, shortened;
    int sw, nw;
    bool vertical;
    bool expect;
};
const WholeCase kWholeCases[] = {
    {{0, 0, 100, 80}, true, false, 60, 40, false, true},
    {{0, 0, 100, 80}, true, true, 60, 40, false, false},   // "1..." is no whole size line
    {{0, 0, 64, 80}, true, false, 60, 70, false, false},   // the label runs past the right edge
    {{10, 0, 70, 80}, true, false, 60, 40, false, false},  // no fit: only the size line, clipped
    {{0, 0, 100, 80}, false, false, 0, 90, false, true},   // a lone label, centred
    {{0, 0, 80, 80}, false, false, 0, 90, false, false},   // a lone label wider than its region
    {{0, 0, 50, 200}, true, false, 60, 40, true, true},    // upward label, size line to its right
    {{0, 0, 40, 200}, true, false, 60, 40, true, false},   // no room for the size line beside it
    {{0, 0, 50, 70}, true, false, 60, 72, true, false},    // upward label longer than the region
};

TEST(MapText, WholeOrOfferedAsTip) {
    for (const auto& c : kWholeCases) {
        const TextPlacement at = PlaceText(c.region, c.sw, 14, c.nw, 14, c.vertical);
        EXPECT_EQ(ShowsWholeText(c.region, at, c.hasSizeLine, c.shortened, c.sw, c.nw, 14, c.vertical),
                  c.expect)
            << c.region.left << "," << c.region.right << "x" << c.region.bottom << " sw " << c.sw << " nw "
            << c.nw;
    }
}

// ---- the usage chart ----

struct CaptionCase {
    const char* language;  // as SelectLanguage takes it
    bool used;
    uint64_t bytes;
    const char* expect;
};
const CaptionCase kCaptionCases[] = {
    {"ja_JP.UTF-8", true, 1073741824ull, "使用領域: 1024.00 MB"},  // exactly 1 GB is not above it
    {"ja_JP.UTF-8", true, 1073741825ull, "使用領域: 1.00 GB"},
    {"ja_JP.UTF-8", true, 13314398618ull, "使用領域: 12.40 GB"},
    {"ja_JP.UTF-8", false, 1048576ull, "空き領域: 1024.00 KB"},
    {"ja_JP.UTF-8", false, 1048577ull, "空き領域: 1.00 MB"},
    {"ja_JP.UTF-8", false, 0, "空き領域: 0.00 KB"},
    {"ja_JP.UTF-8", true, 512, "使用領域: 0.50 KB"},
    {"ja_JP.UTF-8", false, 21045339750ull, "空き領域: 19.60 GB"},
    {"en_US.UTF-8", true, 13314398618ull, "Used: 12.40 GB"},
    {"en_US.UTF-8", false, 21045339750ull, "Free: 19.60 GB"},
};

TEST(ChartCaptions, UnitRule) {
    for (const auto& c : kCaptionCases) {
        qv::text::SelectLanguage(c.language);
        const QString got = c.used ? chart::UsedCaption(c.bytes) : chart::FreeCaption(c.bytes);
        EXPECT_EQ(got.toStdString(), std::string(c.expect));
    }
    qv::text::SelectLanguage("ja_JP.UTF-8");
}

TEST(ChartGeometry, PieArea) {
    const chart::PieGeometry g = chart::ComputePie(124, 160, 100, 300, 400);
    EXPECT_EQ(g.whiteArea, (GdiRect{1, 1, 123, 159}));
    // R = (1,1)-(123,159), h = 158: top 1 + 63 + 5 = 69; left 6, right 118, bottom 154.
    EXPECT_EQ(g.centre, QPoint(62, 111));
    EXPECT_EQ(g.radius, 42);
    EXPECT_EQ(g.box, (GdiRect{20, 69, 104, 153}));
    // The used quarter ends a hair short of 12 o'clock: cos and sin are truncated toward zero.
    EXPECT_EQ(g.slices[0].from, QPoint(104, 111));
    EXPECT_EQ(g.slices[0].to, QPoint(62, 70));
    EXPECT_EQ(g.slices[1].from, QPoint(62, 70));
    // 2 x 3.141592 is just short of a full turn: the free slice ends a pixel inside 3 o'clock.
    EXPECT_EQ(g.slices[1].to, QPoint(103, 111));
    EXPECT_EQ(g.slices[0].color, chart::kUsedColor);
    EXPECT_EQ(g.slices[1].color, chart::kFreeColor);
}

TEST(ChartGeometry, SquareAndWideControls) {
    // A square control: the circle fills the pie area's height up to its margins.
    const chart::PieGeometry square = chart::ComputePie(100, 100, 1, 1, 2);
    EXPECT_EQ(square.box.Height(), 2 * square.radius);
    EXPECT_EQ(square.radius, (98 - (2 * 98 / 5 + 5) - 5) / 2);
    // A wide control: the circle is centred.
    const chart::PieGeometry wide = chart::ComputePie(400, 100, 1, 1, 2);
    EXPECT_EQ(wide.centre.x(), 6 + (398 - 5 - 5) / 2);
    EXPECT_EQ(wide.radius, square.radius);
}

struct AngleCase {
    uint64_t used, freeBytes;
    double start0, span0, start1, span1;
};
const AngleCase kAngleCases[] = {
    {1, 1, 0.0, 180.0, 180.0, 180.0},
    {400, 0, 0.0, 360.0, 0.0, 0.0},       // a fraction of 1: the whole disc; 0: nothing
    {1, 99999999, 0.0, 0.0, 0.0, 360.0},  // a hair of a slice truncates onto its own start line
    {0, 400, 0.0, 0.0, 0.0, 360.0},
};

TEST(ChartGeometry, SliceAngles) {
    for (const auto& c : kAngleCases) {
        const chart::PieGeometry g = chart::ComputePie(200, 400, c.used, c.freeBytes, c.used + c.freeBytes);
        const chart::SliceAngles a0 = chart::AnglesOf(g.slices[0], g.centre);
        const chart::SliceAngles a1 = chart::AnglesOf(g.slices[1], g.centre);
        EXPECT_NEAR(a0.startDegrees, c.start0, 1.0) << c.used;
        EXPECT_NEAR(a0.spanDegrees, c.span0, 1.0) << c.used;
        EXPECT_NEAR(std::fmod(a1.startDegrees + 360.0, 360.0), c.start1, 1.0) << c.used;
        EXPECT_NEAR(a1.spanDegrees, c.span1, 1.0) << c.used;
    }
}

TEST(ChartGeometry, Legend) {
    const chart::LegendGeometry g = chart::ComputeLegend(124, 160);
    // L = (5,5)-(119,62): H2 = 57, rows at 5 + 19 and 62 - 19.
    EXPECT_EQ(g.usedText, QPoint(32, 24));
    EXPECT_EQ(g.freeText, QPoint(32, 38));
    EXPECT_EQ(g.usedKey, (GdiRect{15, 24, 28, 37}));
    EXPECT_EQ(g.freeKey, (GdiRect{15, 38, 28, 51}));
}

}  // namespace
