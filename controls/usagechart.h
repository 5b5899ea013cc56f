// The usage chart: the used and free space of one volume as two captions and a two-slice pie.
#pragma once

#include <QFont>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QThreadPool>
#include <QWidget>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "controls/gdi.h"
#include "engine/usagefigures.h"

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
    // Stops a count that is still running and waits for it (a MiB of the FAT at most).
    ~CDriveInfo() override;

    // Stores the root and repaints. What a volume tells at once (a mounted file system, a valid
    // FSInfo count) is shown at once. A FAT that must be counted (a new volume's, 256 MB on a
    // 2 TB volume) is counted on a worker thread while the chart shows its white area, and its
    // figures are shown when they are ready, unless another root was set since: a count for an
    // earlier root is stopped and its figures never shown. "" shows nothing.
    void SetRootPath(const std::string& root);
    // The same for a volume known by where it lies; root names it (its letter, or its node).
    void SetVolume(const dev::VolumeLocation& volume, const std::string& root);
    // Whether a FAT is being counted for the root shown.
    bool IsCounting() const { return m_bCounting; }
    // Whether a worker is still running, also one whose count was stopped.
    bool IsWorkerRunning() const { return m_pool.activeThreadCount() > 0; }

    // Called on the worker thread before it counts a FAT. Tests hold the count there.
    std::function<void()> m_countHook;

  signals:
    // The counted figures of the root shown are in the counts and painted.
    void FiguresReady();

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void DrawPie(QPainter& dc) const;
    void DrawLegend(QPainter& dc) const;

    QThreadPool m_pool;
    // The stop flag of the count for the root shown; a new root sets it and takes a new one.
    std::shared_ptr<std::atomic<bool>> m_cancel;
    // Which SetRootPath a count belongs to: only the latest one's figures are shown.
    uint64_t m_nGeneration = 0;
    bool m_bCounting = false;
};

}  // namespace qv
