// quorvane-gallery: every custom control in one window with sample data, so a person can look at
// them. The program's own texts come from the catalogue of the language chosen by the environment,
// as in the main window; the gallery's notes about the controls are for developers and stay English.
// `--screenshot FILE` lays the window out, saves its picture as a PNG and exits; under an X
// server the picture is read back from the server, so it shows the real window.
#include <QApplication>
#include <QCheckBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QWindow>
#include <cstdio>

#include "controls/balloontip.h"
#include "controls/gdi.h"
#include "controls/percentagectrl.h"
#include "controls/qtr.h"
#include "controls/usagechart.h"
#include "controls/waitdlg.h"
#include "controls/xpgroupbox.h"

namespace {

using namespace qv;

constexpr COLORREF kFree = 0xB4B4B4;
constexpr COLORREF kFormatted = 0xFFFFC8;
constexpr COLORREF kUnformatted = 0x00FFFF;
constexpr COLORREF kError = 0x0000FA;

// Presses the left button in the middle of a region, as a user's click would.
void ClickRegion(CPercentageCtrl* map, int index) {
    std::vector<double> fractions;
    for (int i = 0; i < map->GetItemCount(); ++i) fractions.push_back(map->GetItemPercentage(i));
    const std::vector<int> edges = pctmap::PaintedEdges(fractions, map->ClientSize().width());
    const int left = index == 0 ? 0 : edges[index - 1];
    const QPointF at(map->contentsRect().left() + (left + edges[index]) / 2.0, map->height() / 2.0);
    QMouseEvent press(QEvent::MouseButtonPress, at, map->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(map, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, map->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(map, &release);
}

QLabel* Caption(const QString& text, QWidget* parent, int x, int y) {
    auto* label = new QLabel(text, parent);
    label->move(x, y);
    label->adjustSize();
    return label;
}

class Gallery : public QWidget {
  public:
    Gallery() {
        setWindowTitle(QStringLiteral("Quorvane controls"));
        setFixedSize(570, 640);

        // The partition map as the main window sets it up: factor 0.01, style 0x1C, with a border.
        Caption(QStringLiteral("CPercentageCtrl — factor 0.01, style 0x1C"), this, 20, 8);
        m_map = new CPercentageCtrl(this);
        m_map->setFrameStyle(QFrame::Box | QFrame::Plain);
        m_map->setGeometry(20, 28, 530, 80);
        m_map->SetUnitFactor(0.01);
        m_map->SetStyle(0x1C);
        SetDlgCtrlID(m_map, 1022);
        // TRANSLATORS: a region of the partition map that no partition uses.
        const QString unallocated = QTr("Unallocated");
        // TRANSLATORS: after a drive letter on the partition map: a partition without a file system.
        const QString unformatted = QStringLiteral("F: ") + QTr("Unformatted");
        const struct {
            uint32_t size;
            int slot;
            QString label;
            COLORREF color;
            bool free;
        } regions[] = {
            {11922, 0, QStringLiteral("C: NTFS"), kFormatted, false},
            {2500, -2, unallocated, kFree, true},
            {3200, 1, QStringLiteral("E: FAT32"), kFormatted, false},
            {800, 4, unformatted, kUnformatted, false},
            {120, 8, QStringLiteral("G: FAT32"), kFormatted, false},
            {4580, 12, unallocated, kFree, true},
        };
        for (const auto& r : regions) {
            const int index = m_map->AddItem(r.size, r.slot, r.label, r.color);
            if (r.free) m_map->SetItemUnallocated(index);
        }
        m_status = Caption(QString(), this, 20, 112);
        connect(m_map, &CPercentageCtrl::SelectChanged, this, &Gallery::OnSelectChanged,
                Qt::DirectConnection);

        // The entry the main window shows when a drive cannot be read: one red region.
        Caption(QStringLiteral("CPercentageCtrl — a drive that cannot be read (size 10000)"), this, 20, 136);
        auto* error = new CPercentageCtrl(this);
        error->setFrameStyle(QFrame::Box | QFrame::Plain);
        error->setGeometry(20, 156, 530, 50);
        error->SetUnitFactor(0.01);
        error->SetStyle(0x1C);
        error->AddItem(10000, -1, QStringLiteral("Unable to open /dev/sdz"), kError);

        // The format group in band style, its band yellow as while free space is selected.
        m_group = new CXPGroupBox(QTr("FAT32 format"), this);
        m_group->setGeometry(20, 222, 330, 170);
        SetDlgCtrlID(m_group, 1016);
        Caption(QTr("Size (MB)"), m_group, 16, 40);
        auto* size = new QLineEdit(QStringLiteral("2560"), m_group);
        size->setGeometry(150, 36, 120, 24);
        SetDlgCtrlID(size, 1006);
        Caption(QTr("Volume label"), m_group, 16, 74);
        auto* label = new QLineEdit(QStringLiteral("QUORVANE"), m_group);
        label->setGeometry(150, 70, 120, 24);
        SetDlgCtrlID(label, 1005);
        auto* quick = new QCheckBox(QTr("Quick format"), m_group);
        quick->move(16, 104);
        quick->setChecked(true);
        SetDlgCtrlID(quick, 1004);
        m_start = new QPushButton(QTr("Start"), m_group);
        m_start->setGeometry(16, 132, 90, 26);
        SetDlgCtrlID(m_start, 1002);
        auto* wait = new QPushButton(QStringLiteral("Wait box"), m_group);
        wait->setGeometry(116, 132, 110, 26);
        connect(wait, &QPushButton::clicked, this, [] {
            // The way the main window covers a slow operation: the box shows, then the thread blocks.
            auto* box = new CWaitDlg;
            box->Create();
            QThread::msleep(2000);
            box->DestroyWindow();
            delete box;
        });

        // The usage chart with sample figures, framed by a classic group box.
        auto* usageGroup = new CXPGroupBox(QStringLiteral("Usage chart"), this);
        usageGroup->setGeometry(366, 222, 184, 200);
        m_chart = new CDriveInfo(usageGroup);
        m_chart->setGeometry(6, 26, 172, 160);
        m_chart->m_strRoot = "E:\\";
        m_chart->m_ullTotalBytes = 34359738368ull;  // 32 GiB
        m_chart->m_ullUsedBytes = 13314398618ull;   // 12.40 GiB
        m_chart->m_ullFreeBytes = m_chart->m_ullTotalBytes - m_chart->m_ullUsedBytes;

        // The vertical styles: regions stacked down the height, text reading upward.
        Caption(QStringLiteral("CPercentageCtrl — style 0x0B"), this, 366, 430);
        auto* vertical = new CPercentageCtrl(this);
        vertical->setFrameStyle(QFrame::Box | QFrame::Plain);
        vertical->setGeometry(366, 450, 184, 160);
        vertical->SetUnitFactor(0.01);
        vertical->SetStyle(PCS_VERTICAL | PCS_VERTICALTEXT | PCS_CLIPTEXT);
        vertical->AddItem(2000, 0, QStringLiteral("E:"), kFormatted);
        vertical->AddItem(2000, 1, unallocated, kFree);

        // The wait box's contents, under a drawn caption since it is a window of its own.
        Caption(QStringLiteral("CWaitDlg"), this, 20, 404);
        auto* waitFrame = new QFrame(this);
        waitFrame->setFrameStyle(QFrame::Box | QFrame::Plain);
        auto* sample = new CWaitDlg;
        sample->setParent(waitFrame, Qt::Widget);
        auto* bar = new QLabel(sample->windowTitle(), waitFrame);
        bar->setAutoFillBackground(true);
        QPalette barPalette = bar->palette();
        barPalette.setColor(QPalette::Window, QColor(0x2b, 0x57, 0x9a));
        barPalette.setColor(QPalette::WindowText, Qt::white);
        bar->setPalette(barPalette);
        bar->setContentsMargins(6, 0, 6, 0);
        const int barWidth = std::max(sample->width(), bar->sizeHint().width());
        bar->setGeometry(1, 1, barWidth, 22);
        sample->move(1 + (barWidth - sample->width()) / 2, 23);
        waitFrame->setGeometry(20, 424, barWidth + 2, 23 + sample->height() + 1);

        Caption(QStringLiteral("Balloon tips: rest the mouse on the map, the size field or Start"), this, 20,
                616);
    }

    void Prepare() {
        // As the main window does at start: the group's look, then the tips, then a click on free space.
        m_group->SetGroupStyle(1)
            .SetBackgroundColor(GetSysColor(COLOR_BTNFACE), GetSysColor(COLOR_BTNFACE))
            .SetFontBold(true);
        m_group->SetTitleTextColor(RGB(16, 140, 231)).SetFontBold(true);
        AddControlToolTip(this, QTr("Click a region to select it"), 1022, true, false);
        AddControlToolTip(this, QTr("Enter a size within the range above"), 1006, true, false);
        AddControlToolTip(this, QTr("May be left blank"), 1005, true, false);
        AddControlToolTip(this, QTr("Finishes at once: the data area is not cleared"), 1004, true, false);
        ClickRegion(m_map, 1);
        m_map->update();
    }

  private:
    void OnSelectChanged(CPercentageCtrl* map, int index) {
        m_status->setText(QStringLiteral("SELECT_CHANGED: region %1 \"%2\", slot %3")
                              .arg(index)
                              .arg(map->GetItemText(index))
                              .arg(map->GetSelectedData()));
        m_status->adjustSize();
        const bool free = map->IsItemUnallocated(index) == 1;
        m_group->SetBackgroundColor(free ? COLORREF{0x00FFFF} : GetSysColor(COLOR_BTNFACE),
                                    GetSysColor(COLOR_BTNFACE));
        RemoveControlToolTip(this, 1002);
        if (free) AddControlToolTip(this, QTr("Start formatting"), 1002, true, true);
        m_start->setEnabled(free);
    }

    CPercentageCtrl* m_map = nullptr;
    QLabel* m_status = nullptr;
    CXPGroupBox* m_group = nullptr;
    QPushButton* m_start = nullptr;
    CDriveInfo* m_chart = nullptr;
};

int Screenshot(Gallery& gallery, const QString& file) {
    gallery.show();
    QWindow* window = gallery.windowHandle();
    QElapsedTimer timer;
    timer.start();
    while (window && !window->isExposed() && timer.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // Let the first paints and the window system settle.
    for (int i = 0; i < 10; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
    QPixmap picture;
    if (QGuiApplication::platformName() == QLatin1String("xcb") && window && window->isExposed()) {
        // The real window, as the X server holds it.
        picture = window->screen()->grabWindow(gallery.winId());
    }
    if (picture.isNull()) picture = gallery.grab();
    if (!picture.save(file, "PNG")) {
        std::fprintf(stderr, "quorvane-gallery: cannot write %s\n", qPrintable(file));
        return 1;
    }
    std::printf("%s: %dx%d (%s)\n", qPrintable(file), picture.width(), picture.height(),
                qPrintable(QGuiApplication::platformName()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QFont font = QApplication::font();
    font.setFamilies(qv::UiGothicFamilies());
    font.setPointSize(9);
    QApplication::setFont(font);
    qv::InstallQtTranslations();

    QString screenshot;
    const QStringList args = QCoreApplication::arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--screenshot") && i + 1 < args.size()) {
            screenshot = args[++i];
        } else {
            std::fprintf(stderr, "usage: quorvane-gallery [--screenshot FILE]\n");
            return 2;
        }
    }

    Gallery gallery;
    gallery.Prepare();
    if (!screenshot.isEmpty()) return Screenshot(gallery, screenshot);
    gallery.show();
    return app.exec();
}
