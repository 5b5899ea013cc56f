#include "controls/percentagegeometry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qv::pctmap {

double Brightness(COLORREF fill) {
    return 0.3 * GetRValue(fill) + 0.6 * GetGValue(fill) + 0.11 * GetBValue(fill);
}

COLORREF TextColorFor(COLORREF fill) {
    return Brightness(fill) < 128.0 ? RGB(255, 255, 255) : RGB(0, 0, 0);
}

std::vector<double> Fractions(std::span<const uint32_t> sizes) {
    double total = 0.0;
    for (uint32_t s : sizes) total += static_cast<double>(s);
    std::vector<double> out;
    out.reserve(sizes.size());
    // A zero sum would make every fraction 0/0; all-empty regions get no width instead.
    for (uint32_t s : sizes) out.push_back(total > 0.0 ? static_cast<double>(s) / total : 0.0);
    return out;
}

int RoundEdge(double t) {
    const int edge = static_cast<int>(t);
    return (t - edge > 0.5) ? edge + 1 : edge;
}

std::vector<int> PaintedEdges(std::span<const double> fractions, int extent) {
    std::vector<int> edges;
    edges.reserve(fractions.size());
    double sum = 0.0;
    for (size_t i = 0; i < fractions.size(); ++i) {
        if (i + 1 == fractions.size()) {
            edges.push_back(extent);
        } else {
            sum += fractions[i];
            edges.push_back(RoundEdge(extent * sum));
        }
    }
    return edges;
}

std::vector<int> ClickableEdges(std::span<const double> fractions, int extent, int minWidth) {
    std::vector<int> edges = PaintedEdges(fractions, extent);
    const size_t n = edges.size();
    if (n < 2 || int64_t(n) * minWidth > extent) return edges;
    std::vector<int> widths(n);
    for (size_t i = 0; i < n; ++i) widths[i] = edges[i] - (i == 0 ? 0 : edges[i - 1]);
    int deficit = 0;
    for (int& w : widths) {
        if (w < minWidth) {
            deficit += minWidth - w;
            w = minWidth;
        }
    }
    // The pixels come one at a time from whichever region is widest then.
    while (deficit > 0) {
        const auto widest = std::max_element(widths.begin(), widths.end());
        if (*widest <= minWidth) return PaintedEdges(fractions, extent);
        --*widest;
        --deficit;
    }
    int edge = 0;
    for (size_t i = 0; i < n; ++i) edges[i] = edge += widths[i];
    return edges;
}

int HitTestSelect(std::span<const double> fractions, int width, int x) {
    int prev = 0;
    for (size_t i = 0; i < fractions.size(); ++i) {
        const int edge = static_cast<int>(prev + width * fractions[i]);
        if (prev < x && x < edge) return static_cast<int>(i);
        prev = edge;
    }
    return -1;
}

int FindBoundary(std::span<const double> fractions, std::span<const uint32_t> sizes, int extent, int p,
                 bool skipZeroSize) {
    int found = -1;
    int prev = 0;
    for (size_t k = 0; k + 1 < fractions.size(); ++k) {
        const int edge = static_cast<int>(prev + extent * fractions[k]);
        if (edge - kGrabZone <= p && p <= edge + kGrabZone) {
            found = static_cast<int>(k);
            // Zero-size neighbours put several boundaries on one spot; a press after the spot takes
            // the last of them, so the region that has room to grow is the one that moves.
            if (!(skipZeroSize && sizes[k + 1] == 0 && p > edge)) break;
        }
        prev = edge;
    }
    return found;
}

DragPair DragStep(const DragAnchor& a, int p, int extent, int count, double percentBefore,
                  uint64_t totalSize) {
    // Only the outer boundaries are held inside the control; inner ones collapse a region instead.
    if (a.index == 0 && p < 0) p = 0;
    if (a.index == count - 2 && p > extent) p = extent;
    const double f = static_cast<double>(p) / extent - percentBefore;
    const double d = f - a.percent1;
    const uint32_t pairSize = a.size1 + a.size2;
    const double pairPercent = a.percent1 + a.percent2;
    if (d > a.percent2) return {pairPercent, pairSize, 0.0, 0};
    if (d < -a.percent1) return {0.0, 0, pairPercent, pairSize};
    DragPair r;
    r.percent1 = a.percent1 + d;
    if (a.percent1 != 0.0) {
        r.size1 = static_cast<uint32_t>(static_cast<int64_t>(a.size1) +
                                        static_cast<int64_t>(a.size1 * d / a.percent1));
    } else {
        r.size1 = static_cast<uint32_t>(static_cast<int64_t>(d * static_cast<double>(totalSize)));
    }
    r.percent2 = a.percent2 - d;
    r.size2 = pairSize - r.size1;
    return r;
}

QString FormatSizeLine(uint32_t size, double unitFactor) {
    if (size == 0) return {};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%0.2f GB", static_cast<double>(size) * unitFactor);
    return QString::fromLatin1(buf);
}

QString ShortenSizeLine(const QString& line, int available, const std::function<int(const QString&)>& widthOf,
                        std::vector<QString>* steps) {
    QString text = line;
    qsizetype len = line.size();
    int width = widthOf(text);
    // Every shortened form ends in the three dots, so none is narrower than they are: when the dots
    // alone do not fit, the loop can only end at them. Narrow regions of a full map skip it so.
    if (width > available && widthOf(QStringLiteral("...")) > available) return QStringLiteral("...");
    while (len != 0 && width > available) {
        --len;
        // A cut that ends on the decimal point keeps it as the first of the three dots.
        const bool endsOnPoint = len != 0 && line.at(len - 1) == QLatin1Char('.');
        text = line.left(len) + (endsOnPoint ? QStringLiteral("..") : QStringLiteral("..."));
        if (steps) steps->push_back(text);
        width = widthOf(text);
    }
    return text;
}

TextPlacement PlaceText(const GdiRect& r, int sw, int sh, int nw, int nh, bool verticalText) {
    TextPlacement t;
    const int w = r.Width();
    const int h = r.Height();
    if (!verticalText) {
        t.x1 = r.left + (w - sw) / 2;
        t.y1 = r.top + (h - 2 * sh) / 2;
        t.x2 = r.left + (w - nw) / 2;
        t.y2 = r.top + (h - nh) / 2;
        t.fits = t.x1 > r.left + 1 && t.y1 > r.top + 1;
    } else {
        t.x1 = r.left + (w - sh) / 2;
        t.y1 = r.bottom - (h - sw) / 2;
        // A lone upward label is centred the same way by its own extent.
        t.x2 = r.left + (w - nh) / 2;
        t.y2 = r.bottom - (h - nw) / 2;
        t.fits = t.x1 > r.left + 1 && t.y1 < r.bottom;
    }
    return t;
}

bool ShowsWholeText(const GdiRect& r, const TextPlacement& at, bool hasSizeLine, bool shortened, int sw,
                    int nw, int h, bool verticalText) {
    // Without a fit nothing but the size line is drawn, and that clipped.
    if (shortened || !at.fits) return false;
    // A line of text of the given width from (x, y): level, or running upward from there.
    const auto inside = [&r, h, verticalText](int x, int y, int width) {
        const GdiRect t = verticalText ? GdiRect{x, y - width, x + h, y} : GdiRect{x, y, x + width, y + h};
        return t.left >= r.left && t.right <= r.right && t.top >= r.top && t.bottom <= r.bottom;
    };
    if (!hasSizeLine) return inside(at.x2, at.y2, nw);
    if (!inside(at.x1, at.y1, nw)) return false;
    return verticalText ? inside(at.x1 + kSizeLineOffset, at.y1, sw)
                        : inside(at.x1, at.y1 + kSizeLineOffset, sw);
}

}  // namespace qv::pctmap
