// Repaints of a 40-region partition map at 530 x 80 pixels on the offscreen platform, against a
// reference: the same 40 rectangles filled straight onto a widget, no surface and no text. Also
// counts the heap blocks still alive after many paints, which must not grow.
//   QT_QPA_PLATFORM=offscreen qv_bench_controls [SECONDS]
#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "controls/gdi.h"
#include "controls/percentagectrl.h"

namespace {

std::atomic<long long> g_liveBlocks{0};

}  // namespace

void* operator new(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    g_liveBlocks.fetch_add(1, std::memory_order_relaxed);
    return p;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    g_liveBlocks.fetch_sub(1, std::memory_order_relaxed);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}

namespace {

constexpr int kRegions = 40;

// The reference: the same bar as bare rectangles on the widget.
class PlainBar : public QWidget {
  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter dc(this);
        const int w = width();
        for (int i = 0; i < kRegions; ++i) {
            const int left = w * i / kRegions;
            const int right = w * (i + 1) / kRegions;
            dc.setBrush(QColor(i % 2 ? 180 : 200, i % 2 ? 180 : 255, i % 2 ? 180 : 255));
            dc.drawRect(left, 0, right - left - 1, height() - 1);
        }
    }
};

double PaintsPerSecond(QWidget& w, double seconds) {
    for (int i = 0; i < 20; ++i) w.repaint();  // glyph caches and the backing store settle first
    QElapsedTimer timer;
    timer.start();
    long long paints = 0;
    while (timer.nsecsElapsed() < static_cast<qint64>(seconds * 1e9)) {
        w.repaint();
        ++paints;
    }
    return paints / (timer.nsecsElapsed() / 1e9);
}

}  // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;

    qv::CPercentageCtrl map;
    map.setFrameStyle(QFrame::Box | QFrame::Plain);
    map.resize(530, 80);
    map.SetUnitFactor(0.01);
    map.SetStyle(0x1C);
    for (int i = 0; i < kRegions; ++i) {
        const bool free = i % 2;
        map.AddItem(1000 + 137 * i, i, free ? QStringLiteral("未割り当て") : QStringLiteral("E: FAT32"),
                    free ? 0xB4B4B4 : 0xFFFFC8);
    }
    PlainBar plain;
    plain.resize(530, 80);
    map.show();
    plain.show();
    QCoreApplication::processEvents();

    const double ours = PaintsPerSecond(map, seconds);
    const double reference = PaintsPerSecond(plain, seconds);

    const long long before = g_liveBlocks.load();
    for (int i = 0; i < 500; ++i) map.repaint();
    const long long after = g_liveBlocks.load();

    std::printf("partition map, %d regions, 530x80, offscreen\n", kRegions);
    std::printf("  CPercentageCtrl   %10.0f paints/s  (%.3f ms a paint)\n", ours, 1000.0 / ours);
    std::printf("  plain bar (ref)   %10.0f paints/s  (%.3f ms a paint)\n", reference, 1000.0 / reference);
    std::printf("  ratio ours/ref    %10.3f\n", ours / reference);
    std::printf("  heap blocks alive after 500 more paints: %+lld\n", after - before);
    return 0;
}
