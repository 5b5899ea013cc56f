// The main window's layout as a person reads it: every value of the largest drives fits where it
// is drawn, in Japanese and in English; narrow map regions offer their whole text; Tab visits
// only controls one can see; and at a device pixel ratio of 2 the window is laid out as at 1
// and drawn as crisply.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QHelpEvent>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTextStream>
#include <filesystem>
#include <fstream>
#include <map>

#include "controls/balloontip.h"
#include "controls/gdi.h"
#include "controls/qtr.h"
#include "controls/usagechart.h"
#include "engine/letters.h"
#include "engine/physicaldisk.h"
#include "tests/engine/testutil.h"
#include "tests/qstring_printer.h"
#include "ui/quorvanedlg.h"

using namespace qvtest;
namespace dev = qv::dev;

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kGiB = 1024 * kMiB;

QString U(const char* s) {
    return QString::fromUtf8(s);
}

// FAT32 partitions made through the engine, one per size, each after the last.
void MakePartitions(const std::string& image, std::initializer_list<unsigned> sizesMB,
                    uint32_t sectorBytes = 512) {
    dev::OpenOptions options;
    options.imageSectorBytes = sectorBytes;
    dev::SystemDeviceProvider provider(options);
    qv::CPhysicalDisk disk;
    disk.SetDeviceProvider(&provider);
    RecordingMessages messages;
    disk.SetMessageSink(&messages);
    int slot = 0;
    for (unsigned mb : sizesMB) {
        ASSERT_FALSE(disk.OpenDrive(image));
        ASSERT_EQ(disk.CreatePartition(slot++, mb), 0)
            << (messages.chain.empty() ? "" : messages.chain.back().second);
    }
}

std::unique_ptr<qv::CQuorvaneDlg> OpenWindow(const std::string& image, qv::MessageSink* messages,
                                             uint32_t sectorBytes = 512) {
    qv::LetterTable::Instance().RegisterImage(image, sectorBytes);
    qv::DialogOptions options;
    options.imageFiles = {image};
    options.imageSectorBytes = sectorBytes;
    options.machineDisks = false;
    options.messages = messages;
    auto dlg = std::make_unique<qv::CQuorvaneDlg>(options);
    dlg->show();
    QCoreApplication::processEvents();
    return dlg;
}

struct Language {
    const char* name;  // as SelectLanguage takes it
};
const Language kLanguages[] = {{"ja_JP.UTF-8"}, {"en_US.UTF-8"}};

// A text does not fit when its width is more than the room it is drawn in.
::testing::AssertionResult Fits(const QString& text, const QFontMetrics& fm, int room) {
    const int need = fm.horizontalAdvance(text);
    if (need <= room) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << text.toStdString() << " needs " << need << " px, has " << room;
}

// The room for text inside a line edit: its contents less the frame and the text margins.
int EditTextRoom(const QLineEdit* edit) {
    QStyleOptionFrame option;
    option.initFrom(edit);
    option.rect = edit->contentsRect();
    option.lineWidth = edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit);
    const QRect r = edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit);
    const QMargins m = edit->textMargins();
    // Qt keeps two more pixels either side of the text.
    return r.width() - m.left() - m.right() - 4;
}

class Layout : public ::testing::Test {
  protected:
    void SetUp() override { qv::LetterTable::Instance().SetMachineDisks(std::vector<std::string>{}); }
    void TearDown() override {
        dlg.reset();
        qv::LetterTable::Instance().SetMachineDisks(std::nullopt);
        qv::text::SelectLanguage("ja_JP.UTF-8");
        qv::InstallQtTranslations();
    }
    QLabel* Label(int id) const { return static_cast<QLabel*>(qv::GetDlgItem(dlg.get(), id)); }

    TempDir dir;
    qv::CScriptedMessages messages;
    std::unique_ptr<qv::CQuorvaneDlg> dlg;
};

// The largest drives: 2 TiB with 512-byte sectors, and the largest image this machine's file
// systems hold with 4096-byte sectors (15 TiB; its bounds have the eight digits of a 16 TiB
// drive's). Their free regions give the widest bounds the window ever shows.
TEST_F(Layout, TheLargestDrivesValuesFitWhereTheyAreDrawn) {
    struct Drive {
        uint64_t bytes;
        uint32_t sectorBytes;
        const char* maxSize;
    };
    const Drive drives[] = {{2048 * kGiB, 512, "2097148 MB"}, {15360 * kGiB, 4096, "15728638 MB"}};
    for (const Language& language : kLanguages) {
        SCOPED_TRACE(language.name);
        qv::text::SelectLanguage(language.name);
        for (const Drive& d : drives) {
            SCOPED_TRACE(d.maxSize);
            const std::string image = dir.File("large.img");
            MakeImage(image, d.bytes);
            dlg = OpenWindow(image, &messages, d.sectorBytes);
            ASSERT_TRUE(dlg->ClickRegion(0));
            QLabel* max = Label(IDC_MAXSIZE);
            QLabel* min = Label(IDC_MINSIZE);
            ASSERT_EQ(max->text(), U(d.maxSize));
            EXPECT_TRUE(Fits(max->text(), max->fontMetrics(), max->contentsRect().width()));
            EXPECT_TRUE(Fits(min->text(), min->fontMetrics(), min->contentsRect().width()));
            EXPECT_TRUE(
                Fits(dlg->m_edtSize->text(), dlg->m_edtSize->fontMetrics(), EditTextRoom(dlg->m_edtSize)));
            QLabel* info = Label(IDC_PARTITION_INFO);
            EXPECT_TRUE(Fits(info->text(), info->fontMetrics(), info->contentsRect().width()));
            // A 16 TiB drive's bound, one digit wider than any 2 TiB drive's.
            EXPECT_TRUE(Fits(QStringLiteral("16777215 MB"), max->fontMetrics(), max->contentsRect().width()));
            EXPECT_TRUE(Fits(QStringLiteral("16777215"), dlg->m_edtSize->fontMetrics(),
                             EditTextRoom(dlg->m_edtSize)));
            // The map's region shows its label and size whole.
            EXPECT_EQ(dlg->m_wndMap.ToolTipTextAt(dlg->m_wndMap.ItemRect(0).center()), QString());
            dlg.reset();
        }

        // The usage chart with the captions of the largest volumes, drawn in the window.
        dlg = OpenWindow(dir.File("large.img"), &messages);
        qv::CDriveInfo* chart = dlg->m_driveInfo;
        const qv::chart::LegendGeometry g = qv::chart::ComputeLegend(chart->width(), chart->height());
        for (uint64_t bytes : {2047ull * kGiB + 1000 * kMiB, 16383ull * kGiB + 1000 * kMiB}) {
            const QString used = qv::chart::UsedCaption(bytes), free = qv::chart::FreeCaption(bytes);
            const QFont font = qv::chart::CaptionFont(g, used, free);
            const QRect usedRect = qv::chart::CaptionRect(g, g.usedText, font);
            const QRect freeRect = qv::chart::CaptionRect(g, g.freeText, font);
            EXPECT_TRUE(Fits(used, QFontMetrics(font), usedRect.width()));
            EXPECT_TRUE(Fits(free, QFontMetrics(font), freeRect.width()));
            EXPECT_LE(usedRect.right(), chart->width() - 1);
            // The 2 TiB figures keep the full caption size.
            if (bytes < 4096 * kGiB) {
                EXPECT_EQ(font.pixelSize(), 10) << used.toStdString();
            }
        }

        // The quick format box ends inside the group's right frame line, its caption whole.
        const QRect group = dlg->m_grpFormat->geometry();
        const QCheckBox* quick = dlg->m_chkQuickFormat;
        EXPECT_LT(quick->geometry().right(), group.right() - 1)
            << "the frame line is the group's last pixel but one";
        EXPECT_LE(quick->sizeHint().width(), quick->width()) << quick->text().toStdString();
        EXPECT_TRUE(group.contains(quick->geometry()));
        dlg.reset();
    }
}

// A drive whose first partition is a sliver of the bar: its text cannot be shown there, and the
// map offers it whole as that region's tip, in the language the window speaks.
TEST_F(Layout, NarrowMapRegionsShowTheirWholeTextAsTheirTip) {
    const std::string image = dir.File("narrow.img");
    MakeImage(image, 64 * kGiB);
    MakePartitions(image, {1024});
    for (const Language& language : kLanguages) {
        SCOPED_TRACE(language.name);
        qv::text::SelectLanguage(language.name);
        dlg = OpenWindow(image, &messages);
        qv::CPercentageCtrl& map = dlg->m_wndMap;
        ASSERT_EQ(map.GetItemCount(), 2);
        const QRect narrow = map.ItemRect(0), wide = map.ItemRect(1);
        ASSERT_LT(narrow.width(), 20);
        const QString whole = map.GetItemText(0) + QStringLiteral("  1.00 GB");
        EXPECT_EQ(map.ToolTipTextAt(narrow.center()), whole);
        EXPECT_EQ(map.ToolTipTextAt(wide.center()), QString());

        // Resting the mouse there shows it in the map's balloon; over the wide region the balloon
        // keeps its own text.
        auto rest = [&map](QPoint at) {
            QHelpEvent help(QEvent::ToolTip, at, map.mapToGlobal(at));
            QCoreApplication::sendEvent(&map, &help);
            return qv::VisibleToolTipTexts(&map);
        };
        EXPECT_EQ(rest(narrow.center()), QStringList{whole});
        // Moving on to where the tip reads otherwise takes it away until the mouse rests again.
        QMouseEvent move(QEvent::MouseMove, QPointF(wide.center()), map.mapToGlobal(QPointF(wide.center())),
                         Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&map, &move);
        EXPECT_EQ(qv::VisibleToolTipTexts(&map), QStringList{});
        EXPECT_EQ(rest(wide.center()), QStringList{qv::QTr("Click a region to select it")});
        dlg.reset();
    }
}

// Tab from the drive list around the window (the map after the list, as it sits): every stop is a control one
// can see and use, and the size field's up-down, which has no look of its own but its arrows, is none of
// them.
TEST_F(Layout, TabStopsOnlyAtControlsOneCanSee) {
    const std::string image = dir.File("tab.img");
    MakeImage(image, 4 * kGiB);
    MakePartitions(image, {1024});
    dlg = OpenWindow(image, &messages);
    ASSERT_TRUE(dlg->ClickRegion(1));
    QApplication::setActiveWindow(dlg.get());
    dlg->m_cmbDrive->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), dlg->m_cmbDrive);
    std::vector<QWidget*> stops;
    for (int i = 0; i < 20; ++i) {
        QWidget* focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        if (!stops.empty() && focus == stops.front()) break;
        stops.push_back(focus);
        QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        QCoreApplication::sendEvent(focus, &tab);
    }
    for (QWidget* w : stops) {
        EXPECT_TRUE(w->isVisible()) << w->metaObject()->className();
        EXPECT_FALSE(w->visibleRegion().isEmpty()) << w->metaObject()->className();
        EXPECT_TRUE(w->isEnabled()) << w->metaObject()->className();
    }
    const std::vector<QWidget*> expected = {dlg->m_cmbDrive,       &dlg->m_wndMap, dlg->m_btnRefresh,
                                            dlg->m_btnInitDrive,   dlg->m_edtSize, dlg->m_edtVolumeLabel,
                                            dlg->m_chkQuickFormat, dlg->m_btnStart};
    EXPECT_EQ(stops, expected);
}

// The map stays where it is when a drive is read again: it does not move after start-up.
TEST_F(Layout, TheMapDoesNotMoveWhenTheDriveIsReadAgain) {
    const std::string image = dir.File("still.img");
    MakeImage(image, 4 * kGiB);
    dlg = OpenWindow(image, &messages);
    const QRect atStart = dlg->m_wndMap.geometry();
    dlg->RefreshDriveMap();
    EXPECT_EQ(dlg->m_wndMap.geometry(), atStart);
    // Right below the information line, whose box ends on the map's top row, as it always did
    // after the first reading of a drive.
    EXPECT_GE(atStart.top(), qv::GetDlgItem(dlg.get(), IDC_PARTITION_INFO)->geometry().bottom());
}

// Where the focus is shows: the map marks its selected region, and Start, the default button,
// looks different with the focus than without it.
TEST_F(Layout, TheFocusIsMarkedOnTheMapAndOnStart) {
    const std::string image = dir.File("focus.img");
    MakeImage(image, 4 * kGiB);
    MakePartitions(image, {1024});
    dlg = OpenWindow(image, &messages);
    ASSERT_TRUE(dlg->ClickRegion(1));
    QApplication::setActiveWindow(dlg.get());
    for (QWidget* w : std::initializer_list<QWidget*>{&dlg->m_wndMap, dlg->m_btnStart}) {
        dlg->m_cmbDrive->setFocus(Qt::TabFocusReason);
        const QImage without = w->grab().toImage();
        w->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(w->hasFocus()) << w->metaObject()->className();
        const QImage with = w->grab().toImage();
        EXPECT_NE(with, without) << w->metaObject()->className();
    }
}

// ---- the window at a device pixel ratio of 2 ----

// What one child process writes about the window: each control's class, id and geometry in
// device-independent pixels with the width of its text, and the window's picture.
std::string DumpLayout(const qv::CQuorvaneDlg& dlg) {
    std::string out;
    for (const QWidget* w : dlg.findChildren<QWidget*>()) {
        if (w->isWindow()) continue;  // tip windows
        QString text;
        if (const auto* l = qobject_cast<const QLabel*>(w)) text = l->text();
        if (const auto* b = qobject_cast<const QAbstractButton*>(w)) text = b->text();
        const QRect g = w->geometry();
        out += QStringLiteral("%1 %2 %3,%4 %5x%6 %7 text %8\n")
                   .arg(QString::fromLatin1(w->metaObject()->className()))
                   .arg(qv::GetDlgCtrlID(w))
                   .arg(g.x())
                   .arg(g.y())
                   .arg(g.width())
                   .arg(g.height())
                   .arg(w->isVisible() ? QStringLiteral("shown") : QStringLiteral("hidden"))
                   .arg(w->fontMetrics().horizontalAdvance(text))
                   .toStdString();
    }
    return out;
}

// The child's half of the next test: lays the window out at the scale factor its environment
// sets and writes what DumpLayout says and the window's picture beside QV_SCALE_CHILD's name.
TEST(ScaleChild, RenderTheWindow) {
    const char* out = std::getenv("QV_SCALE_CHILD");
    if (!out) GTEST_SKIP() << "runs as the child of LayoutAtScaleTwo only";
    qv::LetterTable::Instance().SetMachineDisks(std::vector<std::string>{});
    qv::CScriptedMessages messages;
    auto dlg = OpenWindow(std::getenv("QV_SCALE_IMAGE"), &messages);
    // The free region, so that the group's band is yellow and the map shows a selection.
    ASSERT_TRUE(dlg->ClickRegion(2));
    QCoreApplication::processEvents();
    QFile dump(QString::fromUtf8(out) + QStringLiteral(".txt"));
    ASSERT_TRUE(dump.open(QIODevice::WriteOnly));
    dump.write(QByteArray::fromStdString(DumpLayout(*dlg)));
    dump.write(
        QStringLiteral("band %1\n").arg(QFontMetrics(dlg->m_grpFormat->GetTitleFont()).height()).toUtf8());
    const QPixmap picture = dlg->grab();
    ASSERT_TRUE(picture.toImage().save(QString::fromUtf8(out) + QStringLiteral(".png")));

    // A repaint of part of the map (as when a window uncovers it) draws the same pixels there as
    // a repaint of the whole: the off-screen surface covers the part at any pixel ratio.
    qv::CPercentageCtrl& map = dlg->m_wndMap;
    const QRect part(map.width() / 3, 10, map.width() / 3, 30);
    const QImage whole = map.grab().toImage(), piece = map.grab(part).toImage();
    const qreal dpr = whole.devicePixelRatio();
    ASSERT_EQ(piece.size(), part.size() * dpr);
    EXPECT_EQ(
        piece.convertToFormat(QImage::Format_RGB32),
        whole.copy(QRect(part.topLeft() * dpr, part.size() * dpr)).convertToFormat(QImage::Format_RGB32));
}

// Where a 1-pixel line of the layout lies: the map's frame and region edges, the group's frame
// line and band edge, the chart's white area. At scale 2 each pixel of these stretches must be
// four device pixels of exactly the colour it has at scale 1: no thinner line, no blur.
struct Probe {
    const char* what;
    QRect logical;
};
std::vector<Probe> Probes(const std::string& dump) {
    std::map<int, QRect> byId;
    int band = 0;
    for (const QString& line : QString::fromStdString(dump).split(QLatin1Char('\n'))) {
        const QStringList f = line.split(QLatin1Char(' '));
        if (f.size() == 2 && f[0] == QStringLiteral("band")) band = f[1].toInt();
        if (f.size() < 4) continue;
        const QStringList at = f[2].split(QLatin1Char(',')), size = f[3].split(QLatin1Char('x'));
        if (at.size() == 2 && size.size() == 2)
            byId.emplace(f[1].toInt(), QRect(at[0].toInt(), at[1].toInt(), size[0].toInt(), size[1].toInt()));
    }
    const QRect map = byId[IDC_MAP], group = byId[IDC_FORMATGROUP], chart = byId[IDC_DRIVEINFO];
    const int bandBottom = group.top() + 1 + band + 4;
    return {
        {"map frame, top", QRect(map.left() + 4, map.top(), map.width() - 8, 3)},
        {"map frame, left", QRect(map.left(), map.top() + 4, 3, 12)},
        {"map frame, right", QRect(map.right() - 2, map.top() + 4, 3, 12)},
        {"group frame, left", QRect(group.left(), group.top() + 30, 3, group.height() - 40)},
        {"group frame, bottom", QRect(group.left() + 10, group.bottom() - 2, group.width() - 20, 3)},
        {"group band edge", QRect(group.center().x(), bandBottom - 1, group.width() / 2 - 10, 3)},
        {"chart edge", QRect(chart.left(), chart.top() + 4, 3, chart.height() - 8)},
    };
}

TEST(LayoutAtScaleTwo, LaidOutAsAtOneAndDrawnAsCrisply) {
    TempDir dir;
    const std::string image = dir.File("scale.img");
    MakeImage(image, 64 * kGiB);
    MakePartitions(image, {16384, 8192});
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (const char* scale : {"1", "2"}) {
        const RunResult r = RunCommand(std::string("QT_QPA_PLATFORM=offscreen QT_SCALE_FACTOR=") + scale +
                                       " QV_SCALE_CHILD=" + dir.File(scale) + " QV_SCALE_IMAGE=" + image +
                                       " " + self + " --gtest_filter=ScaleChild.* --gtest_brief=1");
        ASSERT_EQ(r.status, 0) << scale << "\n" << r.output;
        ASSERT_EQ(r.output.find("SKIPPED"), std::string::npos) << r.output;
    }
    auto read = [&dir](const char* name) {
        std::ifstream in(dir.File(name));
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string one = read("1.txt"), two = read("2.txt");
    ASSERT_FALSE(one.empty());
    EXPECT_EQ(one, two) << "controls, their places, sizes and text widths in device-independent pixels";

    const QImage a(QString::fromStdString(dir.File("1.png"))), b(QString::fromStdString(dir.File("2.png")));
    ASSERT_FALSE(a.isNull());
    ASSERT_EQ(b.size(), a.size() * 2);
    for (const Probe& p : Probes(one)) {
        int wrong = 0;
        std::string first;
        for (int y = p.logical.top(); y <= p.logical.bottom(); ++y)
            for (int x = p.logical.left(); x <= p.logical.right(); ++x)
                for (int d = 0; d < 4; ++d) {
                    const QColor want = a.pixelColor(x, y), got = b.pixelColor(2 * x + d % 2, 2 * y + d / 2);
                    if (want == got) continue;
                    // Appended, not "(" + a temporary string: GCC 12 at -O3 takes that for an
                    // overlapping copy (a false -Wrestrict).
                    if (wrong++ == 0)
                        first.append("(")
                            .append(std::to_string(x) + "," + std::to_string(y) + ") is ")
                            .append(want.name().toStdString() + " at 1, " + got.name().toStdString() +
                                    " at 2");
                }
        EXPECT_EQ(wrong, 0) << p.what << ": first " << first;
    }
}

}  // namespace
