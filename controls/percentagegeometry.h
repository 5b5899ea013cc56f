// The partition map's geometry as pure functions: fractions, painted edges, the selection hit test,
// the boundary grab and drag arithmetic, the size line and its shortening, the text placement and the
// text colour. CPercentageCtrl paints and handles the mouse through these, and the tests check them
// in tables without a window.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "controls/gdi.h"

namespace qv::pctmap {

// The fill's brightness 0.3 R + 0.6 G + 0.11 B (weights summing to 1.01, as the map always used).
double Brightness(COLORREF fill);
// White text on fills darker than 128, black on the rest.
COLORREF TextColorFor(COLORREF fill);

// Each size over the sum of all sizes, summed in double precision. When the sum is 0 every fraction
// is 0 (a single region still fills the bar, since the last region always reaches the far side).
std::vector<double> Fractions(std::span<const uint32_t> sizes);

// One painted edge from t = extent x cumulative fraction: truncated, raised by 1 only when the
// remainder is strictly above one half.
int RoundEdge(double t);
// The far edge of every region as painted: from the cumulative sum, so rounding never adds up, and
// the last one always at extent.
std::vector<int> PaintedEdges(std::span<const double> fractions, int extent);

// The narrowest a region of a map one selects from is drawn, outline included: room to aim a click.
constexpr int kMinClickWidth = 6;
// The painted edges with every region at least minWidth wide, the pixels taken from the widest
// regions; where the extent cannot give every region that much, the painted edges as they are.
std::vector<int> ClickableEdges(std::span<const double> fractions, int extent, int minWidth = kMinClickWidth);

// The region a click at x selects, or -1. Edges accumulate from the previous truncated edge and are
// not rounded, so they may differ from the painted ones by a pixel; a click on an edge hits nothing.
int HitTestSelect(std::span<const double> fractions, int width, int x);

// The boundary (between regions k and k + 1) within 3 pixels (inclusive) of p, or -1. With
// skipZeroSize, a press after a spot where zero-size regions make boundaries coincide goes on to
// the last of them, as a grab does; without it the first boundary found is returned, as for the
// hover cursor.
int FindBoundary(std::span<const double> fractions, std::span<const uint32_t> sizes, int extent, int p,
                 bool skipZeroSize);

// The four values recorded when a boundary is grabbed.
struct DragAnchor {
    int index = -1;  // k, the region before the boundary
    uint32_t size1 = 0;
    double percent1 = 0.0;
    uint32_t size2 = 0;
    double percent2 = 0.0;
};
// The pair's new values after one move.
struct DragPair {
    double percent1 = 0.0;
    uint32_t size1 = 0;
    double percent2 = 0.0;
    uint32_t size2 = 0;
    bool operator==(const DragPair&) const = default;
};
// One move of a drag to p along an extent of `extent` pixels (not 0). count: number of regions;
// percentBefore: sum of the current fractions of the regions before k; totalSize: sum of all
// current sizes. The pair's sums stay those at the grab.
DragPair DragStep(const DragAnchor& anchor, int p, int extent, int count, double percentBefore,
                  uint64_t totalSize);

// "%0.2f GB" of size x unitFactor; empty for size 0.
QString FormatSizeLine(uint32_t size, double unitFactor);

// Shortens the size line with trailing dots while widthOf(line) > available, one character at a
// time, ending at "..." at the shortest. steps, when given, receives every shortened form measured,
// in order (none when the dots alone are too wide, since the answer is then "..." at once).
QString ShortenSizeLine(const QString& line, int available, const std::function<int(const QString&)>& widthOf,
                        std::vector<QString>* steps = nullptr);

// Where a region's text goes. (x1, y1): the label-and-size block (or the size line alone when it
// does not fit); (x2, y2): a lone label. fits: the block fits the region.
struct TextPlacement {
    int x1 = 0;
    int y1 = 0;
    int x2 = 0;
    int y2 = 0;
    bool fits = false;
    bool operator==(const TextPlacement&) const = default;
};
// sw, sh: size line's width and height; nw, nh: label's. With verticalText the text runs upward
// from its point (rotated by 90 degrees).
TextPlacement PlaceText(const GdiRect& region, int sw, int sh, int nw, int nh, bool verticalText);

// Whether a region shows its whole text as placed: the size line not shortened (shortened), and the
// label and the size line (when there is one, hasSizeLine) each inside the region. sw: the width
// of the size line as drawn; nw: the label's; h: the height of a line. A region that does not show
// it whole offers it as its tooltip.
bool ShowsWholeText(const GdiRect& region, const TextPlacement& at, bool hasSizeLine, bool shortened, int sw,
                    int nw, int h, bool verticalText);

// The gap between the label's top and the size line's top in the two-line block.
constexpr int kSizeLineOffset = 18;
// The size line must leave 2 pixels either side of the region's width.
constexpr int kEllipsisMargin = 4;
// Half-width of a boundary's grab zone, inclusive.
constexpr int kGrabZone = 3;

}  // namespace qv::pctmap
