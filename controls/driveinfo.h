// The usage chart: the used and free space of one volume as two captions and a two-slice pie.
#pragma once

#include <QFont>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QWidget>
#include <array>
#include <cstdint>
#include <string>

#include "controls/gdi.h"
#include "engine/driveinfo.h"

namespace qv {

namespace chart {

constexpr COLORREF kUsedColor = RGB(66, 66, 255);
constexpr COLORREF kFreeColor = RGB(255, 20, 255);
constexpr COLORREF kRimColor = RGB(192, 192, 192);
// The circle constant the chart has always used; angles computed with it leave a hair of a gap
// before 3 o'clock, which is part of the picture.
constexpr double kPi = 3.141592;

// "Used: %2.2f GB" and "Free: ..." in the language the program speaks ("使用領域", "空き領域" in
// Japanese), with GB above 1073741824 bytes, MB above 1048576 (both strictly greater), else KB.
QString UsedCaption(uint64_t bytes);
QString FreeCaption(uint64_t bytes);

// One slice of the pie, counter-clockwise from `from` to `to` on the circle.
struct Slice {
    QPoint from;
    QPoint to;
    double fraction = 0.0;
    COLORREF color = 0;
};

// The pie of a client rectangle of the given size: the bounding square and the two slices (used,
// then free), the first starting at 3 o'clock. total must not be 0.
struct PieGeometry {
    GdiRect whiteArea;  // the client shrunk by 1 pixel on every side
    QPoint centre;
    int radius = 0;
    GdiRect box;  // (cx - r, cy - r) to (cx + r, cy + r)
    std::array<Slice, 2> slices;
};
PieGeometry ComputePie(int width, int height, uint64_t used, uint64_t freeBytes, uint64_t total);

// Start angle and counter-clockwise span of a slice in degrees, from its end points. End points on
// the same radial line give a span of 360 for a slice of more than half the disc and 0 otherwise,
// so a fraction of 1 draws the whole disc and a fraction of 0 nothing.
struct SliceAngles {
    double startDegrees = 0.0;
    double spanDegrees = 0.0;
};
SliceAngles AnglesOf(const Slice& slice, QPoint centre);

// Where the two captions start (their top-left) and the two 13 x 13 colour keys. A caption ends
// at textRight, the legend area's right edge (5 pixels inside the control).
struct LegendGeometry {
    QPoint usedText;
    QPoint freeText;
    int textRight = 0;
    GdiRect usedKey;
    GdiRect freeKey;
};
LegendGeometry ComputeLegend(int width, int height);

// The caption font: the fixed-pitch Gothic at 10 pixels, or a pixel smaller at a time, down to
// 8, until both captions fit between their start and textRight. The figures of the largest
// volumes ("16383.99 GB") are wider than the control's legend at 10 pixels.
QFont CaptionFont(const LegendGeometry& legend, const QString& used, const QString& free);
// The rectangle a caption is drawn in, for the font: from its start to textRight, one line high.
QRect CaptionRect(const LegendGeometry& legend, QPoint start, const QFont& font);

}  // namespace chart

// CDriveInfo paints, inside its own area, the usage of the volume named by m_strRoot from the three
// counts the data holds; painting never queries the disk. Nothing is drawn while the root is empty;
// a volume that could not be measured (total 0) shows a white area only.
class CDriveInfo : public QWidget, public CDriveInfoData {
    Q_OBJECT
  public:
    explicit CDriveInfo(QWidget* parent = nullptr);

    // Stores the root, reads its counts afresh and repaints.
    void SetRootPath(const std::string& root);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void DrawPie(QPainter& dc) const;
    void DrawLegend(QPainter& dc) const;
};

}  // namespace qv
