/*
 * Draws one volume's used and free space as a two-slice pie under a legend of two captions with
 * colour keys. The pure functions in chart turn the client size and the three counts into
 * geometry, angles and a caption font, and CDriveInfo calls them from paintEvent. SetVolume zeroes
 * the counts, then either fills them at once or starts a worker that posts its figures back
 * through a queued call. That call is tagged with a generation number, so only the latest root's
 * figures land. The destructor stops that worker and waits for it.
 */
#include "controls/usagechart.h"

#include <QFontMetrics>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "controls/accessible.h"
#include "engine/device/device.h"
#include "engine/letters.h"
#include "engine/text/tr.h"

namespace qv {

namespace chart {

namespace {

// The thresholds are strictly greater, so exactly 1073741824 bytes prints as 1024.00 MB and
// exactly 1048576 bytes as 1024.00 KB.
QString Caption(const char* head, uint64_t count) {
    const double bytes = static_cast<double>(count);
    char buf[96];
    if (bytes > 1073741824.0) {
        std::snprintf(buf, sizeof buf, "%s: %2.2f GB", head, bytes / 1024 / 1024 / 1024);
    } else if (bytes > 1048576.0) {
        std::snprintf(buf, sizeof buf, "%s: %2.2f MB", head, bytes / 1024 / 1024);
    } else {
        std::snprintf(buf, sizeof buf, "%s: %2.2f KB", head, bytes / 1024);
    }
    return QString::fromUtf8(buf);
}

}  // namespace

QString UsedCaption(uint64_t bytes) {
    // TRANSLATORS: the usage chart's caption of the used space, followed by ": 12.40 GB".
    return Caption(Tr("Used"), bytes);
}
QString FreeCaption(uint64_t bytes) {
    // TRANSLATORS: the usage chart's caption of the free space, followed by ": 19.60 GB".
    return Caption(Tr("Free"), bytes);
}

// The top two fifths of the white area, plus 5 pixels, are left to the legend, with a 5-pixel
// inset on the other sides. The radius is half the smaller side of what remains, and the disc is
// centred in it.
PieGeometry ComputePie(int width, int height, uint64_t used, uint64_t freeBytes, uint64_t total) {
    PieGeometry g;
    GdiRect r{1, 1, width - 1, height - 1};
    g.whiteArea = r;
    const int h = r.Height();
    r.top += 2 * h / 5 + 5;
    r.left += 5;
    r.right -= 5;
    r.bottom -= 5;
    const int cx = r.left + r.Width() / 2;
    const int cy = r.top + r.Height() / 2;
    const int radius = std::min(r.Height(), r.Width()) / 2;
    g.centre = QPoint(cx, cy);
    g.radius = radius;
    g.box = {cx - radius, cy - radius, cx + radius, cy + radius};

    // The chart computes its white area even for a volume it could not measure; a total of 0
    // must then give no slices rather than 0/0, whose cast to a pixel is undefined.
    const double fractions[2] = {total ? static_cast<double>(used) / static_cast<double>(total) : 0.0,
                                 total ? static_cast<double>(freeBytes) / static_cast<double>(total) : 0.0};
    const COLORREF colors[2] = {kUsedColor, kFreeColor};
    // The slices run counter-clockwise from 3 o'clock. y is subtracted because screen y grows
    // downward.
    QPoint from(cx + radius, cy);
    double sum = 0.0;
    for (int i = 0; i < 2; ++i) {
        sum += fractions[i];
        // The angle comes from the cumulative fraction, so each slice's end point is exactly the
        // next one's start. For example, used at a quarter puts `to` about straight above the
        // centre; the int casts truncate towards the centre, which may lose a pixel.
        const double a = sum * 2 * kPi;
        const QPoint to(cx + static_cast<int>(std::cos(a) * radius),
                        cy - static_cast<int>(std::sin(a) * radius));
        g.slices[i] = {from, to, fractions[i], colors[i]};
        from = to;
    }
    return g;
}

// The y difference is flipped so that angles grow counter-clockwise from 3 o'clock, as QPainter's
// arc angles do. The span is then brought into [0, 360).
SliceAngles AnglesOf(const Slice& s, QPoint c) {
    const auto angle = [c](QPoint p) {
        return std::atan2(static_cast<double>(c.y() - p.y()), static_cast<double>(p.x() - c.x())) * 180.0 /
               M_PI;
    };
    SliceAngles out;
    out.startDegrees = angle(s.from);
    double span = angle(s.to) - out.startDegrees;
    while (span < 0.0) span += 360.0;
    while (span >= 360.0) span -= 360.0;
    // End points on one radial line (equal, or a pixel apart after truncation) leave the slice open
    // between nothing and the whole disc; its fraction decides.
    if (span < 1e-9) span = s.fraction > 0.5 ? 360.0 : 0.0;
    out.spanDegrees = span;
    return out;
}

// After the 5-pixel top inset, the bottom moves up by three fifths of the remaining height plus 5.
// For height 200: top 5, h 195, bottom 200 - 117 - 5 = 78, h2 73. The used caption then sits at 29
// and the free caption at 78 - 24 - 5 = 49.
LegendGeometry ComputeLegend(int width, int height) {
    GdiRect l{0, 0, width, height};
    l.top += 5;
    l.left += 5;
    l.right -= 5;
    const int h = l.Height();
    l.bottom -= 3 * h / 5 + 5;
    const int h2 = l.Height();
    const int usedTop = l.top + h2 / 3;
    const int freeTop = l.bottom - h2 / 3;
    const int textX = l.left + l.Width() / 5 + 5;
    LegendGeometry g;
    g.usedText = QPoint(textX, usedTop);
    g.freeText = QPoint(textX, freeTop - 5);
    g.textRight = l.right;
    g.usedKey = {l.left + 10, usedTop, l.left + 10 + 13, usedTop + 13};
    g.freeKey = {l.left + 10, freeTop - 5, l.left + 10 + 13, freeTop - 5 + 13};
    return g;
}

// The loop always returns: at 8 pixels the font is taken even when a caption still overruns
// textRight.
QFont CaptionFont(const LegendGeometry& legend, const QString& used, const QString& free) {
    QFont font;
    font.setFamilies(FixedGothicFamilies());
    font.setStyleStrategy(QFont::PreferAntialias);
    for (int pixels = 10;; --pixels) {
        font.setPixelSize(pixels);
        const QFontMetrics fm(font);
        const bool fits = legend.usedText.x() + fm.horizontalAdvance(used) <= legend.textRight &&
                          legend.freeText.x() + fm.horizontalAdvance(free) <= legend.textRight;
        if (fits || pixels == 8) return font;
    }
}

QRect CaptionRect(const LegendGeometry& legend, QPoint start, const QFont& font) {
    return QRect(start.x(), start.y(), legend.textRight - start.x(), QFontMetrics(font).height());
}

}  // namespace chart

CDriveInfo::CDriveInfo(QWidget* parent) : QWidget(parent) {
    InstallControlAccessibility();
}

CDriveInfo::~CDriveInfo() {
    // The worker posts its figures to this object: it must be gone before the object is.
    if (m_cancel) m_cancel->store(true);
    m_pool.waitForDone();
}

// A root without a letter, or with a letter missing from the table, passes a default-constructed
// location on.
void CDriveInfo::SetRootPath(const std::string& root) {
    dev::VolumeLocation where;
    if (LetterOfPath(root) != 0) {
        if (const auto v = LetterTable::Instance().Lookup(LetterOfPath(root))) where = v->where;
    }
    SetVolume(where, root);
}

void CDriveInfo::SetVolume(const dev::VolumeLocation& volume, const std::string& root) {
    // The old worker holds its own copy of this shared flag, so raising it before the pointer is
    // dropped still reaches that worker.
    if (m_cancel) m_cancel->store(true);
    m_cancel.reset();
    // The generation is taken before any work starts. A result carrying an older number is
    // discarded in the queued lambda.
    const uint64_t generation = ++m_nGeneration;
    m_bCounting = false;
    m_strRoot = root;
    m_volume = volume;
    // With zero counts, DrawPie paints only the white area and DrawLegend paints nothing until
    // figures are set.
    m_ullTotalBytes = m_ullUsedBytes = m_ullFreeBytes = 0;
    update();
    if (root.empty()) return;
    if (!volume.Known()) {
        // A mount point, or a letter that names no volume now (which measures as nothing).
        uint64_t t = 0, f = 0;
        QuerySpace(&t, &m_ullUsedBytes, &f);
        m_ullTotalBytes = t;
        m_ullFreeBytes = f;
        return;
    }

    uint64_t total = 0, freeBytes = 0;
    const dev::QuickSpace quick = dev::GetDiskFreeSpaceQuick(volume, &total, &freeBytes);
    if (quick != dev::QuickSpace::MustCount) {
        m_ullTotalBytes = total;
        m_ullFreeBytes = freeBytes;
        m_ullUsedBytes = total - freeBytes;
        return;
    }
    // Counting a FAT on this thread would freeze the window for as long as reading it takes.
    m_bCounting = true;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    m_cancel = cancel;
    // The worker captures copies of the volume, the generation, the flag and the hook, so a later
    // SetVolume cannot change a running count; only `this` is shared.
    m_pool.start([this, volume, generation, cancel, hook = m_countHook] {
        if (hook) hook();
        uint64_t t = 0, f = 0;
        const bool ok = dev::GetDiskFreeSpace(volume, &t, &f, cancel.get());
        // A stopped count posts nothing, whatever the count returned.
        if (cancel->load()) return;
        // Queued to this object, so the counts are written on the widget's thread and never on the
        // worker's.
        QMetaObject::invokeMethod(
            this,
            [this, generation, ok, t, f] {
                if (generation != m_nGeneration) return;  // another root was set meanwhile
                m_bCounting = false;
                // A failed count keeps the zeroed counts, so the chart stays white, yet counting
                // still ends and FiguresReady is still emitted.
                if (ok) {
                    m_ullTotalBytes = t;
                    m_ullFreeBytes = f;
                    m_ullUsedBytes = t - f;
                }
                update();
                emit FiguresReady();
            },
            Qt::QueuedConnection);
    });
}

void CDriveInfo::paintEvent(QPaintEvent*) {
    QPainter dc(this);
    DrawPie(dc);
    DrawLegend(dc);
}

void CDriveInfo::DrawPie(QPainter& dc) const {
    if (m_strRoot.empty()) return;
    const chart::PieGeometry g =
        chart::ComputePie(width(), height(), m_ullUsedBytes, m_ullFreeBytes, m_ullTotalBytes);
    // The white area is painted even at total 0; only the slices need a measured total.
    dc.fillRect(g.whiteArea.FillRect(), Qt::white);
    if (m_ullTotalBytes == 0) return;

    dc.save();
    dc.setRenderHint(QPainter::Antialiasing);
    const QRectF box(g.box.left, g.box.top, g.box.Width(), g.box.Height());
    for (const chart::Slice& slice : g.slices) {
        const chart::SliceAngles a = chart::AnglesOf(slice, g.centre);
        // A slice of fraction 0, or one whose end points share a radial line at half the disc or
        // less, gets neither fill nor rim.
        if (a.spanDegrees <= 0.0) continue;
        // QPainter takes arc angles in sixteenths of a degree: 90 degrees becomes 1440.
        const int start16 = qRound(a.startDegrees * 16);
        const int span16 = qRound(a.spanDegrees * 16);
        dc.setPen(QPen(ToQColor(slice.color), 1));
        dc.setBrush(ToQColor(slice.color));
        // A span of a full turn is filled as a plain ellipse rather than as a pie.
        if (span16 >= 360 * 16)
            dc.drawEllipse(box);
        else
            dc.drawPie(box, start16, span16);
        // The grey rim strokes the arc alone, with no brush; the flat cap stops it at the slice's
        // ends.
        dc.setBrush(Qt::NoBrush);
        dc.setPen(QPen(ToQColor(chart::kRimColor), 3, Qt::SolidLine, Qt::FlatCap));
        dc.drawArc(box, start16, span16);
    }
    dc.restore();
}

void CDriveInfo::DrawLegend(QPainter& dc) const {
    if (m_strRoot.empty() || m_ullTotalBytes == 0) return;
    const chart::LegendGeometry g = chart::ComputeLegend(width(), height());
    const QString used = chart::UsedCaption(m_ullUsedBytes), free = chart::FreeCaption(m_ullFreeBytes);
    const QFont font = chart::CaptionFont(g, used, free);
    dc.save();
    dc.setFont(font);
    dc.setPen(Qt::black);
    const QFontMetrics fm(font);
    // drawText takes a baseline, so the ascent is added to put the caption's top at the point from
    // the geometry.
    dc.drawText(g.usedText.x(), g.usedText.y() + fm.ascent(), used);
    dc.drawText(g.freeText.x(), g.freeText.y() + fm.ascent(), free);
    dc.restore();
    dc.fillRect(g.usedKey.FillRect(), ToQColor(chart::kUsedColor));
    dc.fillRect(g.freeKey.FillRect(), ToQColor(chart::kFreeColor));
}

}  // namespace qv
