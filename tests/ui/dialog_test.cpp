// The main window on disk images, driven as an operator drives it: clicks on the map, the command
// buttons, the answers to its questions. Every box goes to a scripted sink, so nothing blocks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEventLoop>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "controls/balloontip.h"
#include "engine/bounds.h"
#include "engine/device/error.h"
#include "engine/device/layout.h"
#include "engine/letters.h"
#include "engine/partitionops.h"
#include "engine/physicaldisk.h"
#include "engine/present.h"
#include "engine/text/tr.h"
#include "tests/engine/testutil.h"
#include "tests/qstring_printer.h"
#include "ui/drivelist.h"
#include "ui/quorvaneapp.h"
#include "ui/quorvanedlg.h"
#include "update/aboutdlg.h"

using namespace qvtest;
namespace dev = qv::dev;

namespace {

constexpr uint64_t kMiB = 1048576;
const std::string kUnallocated = "未割り当て";

QString U(const char* s) {
    return QString::fromUtf8(s);
}

// Lets the window run until pred holds. The bound only keeps a broken build from hanging the run.
template <class Pred>
bool RunUntil(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Creates FAT32 partitions through the engine, as the command line would, one per size, each
// after the last.
void MakePartitions(const std::string& image, std::initializer_list<unsigned> sizesMB) {
    qv::CPhysicalDisk disk;
    RecordingMessages messages;
    disk.SetMessageSink(&messages);
    int slot = 0;
    for (unsigned mb : sizesMB) {
        ASSERT_FALSE(disk.OpenDrive(image));
        ASSERT_EQ(disk.CreatePartition(slot++, mb), 0)
            << (messages.chain.empty() ? "" : messages.chain.back().second);
    }
}

// fsck.fat -n on the bytes of one partition of an image: through a loop device over the extent
// when root, otherwise on a copy of the extent (status -1 and no check for a copy too large to
// make in a test).
RunResult CheckFat(const std::string& image, uint64_t start, uint64_t length) {
    if (IsRoot()) {
        const RunResult loop = RunCommand("losetup -r -f --show -o " + std::to_string(start) +
                                          " --sizelimit " + std::to_string(length) + " " + image);
        if (loop.status == 0) {
            const std::string node = loop.output.substr(0, loop.output.find('\n'));
            const RunResult r = RunCommand("fsck.fat -n " + node);
            RunCommand("losetup -d " + node);
            return r;
        }
    }
    if (length > (2ull << 30)) return {-1, "no loop device without root"};
    const std::string copy = image + ".part";
    RunCommand("dd if=" + image + " of=" + copy + " bs=1M iflag=skip_bytes,count_bytes skip=" +
               std::to_string(start) + " count=" + std::to_string(length) + " conv=sparse status=none");
    RunResult r = RunCommand("fsck.fat -n " + copy);
    std::filesystem::remove(copy);
    return r;
}

class Dialog : public ::testing::Test {
  protected:
    void SetUp() override {
        // The host's own disks stay out of the letter table and the drive list.
        qv::LetterTable::Instance().SetMachineDisks(std::vector<std::string>{});
    }
    void TearDown() override {
        dlg.reset();
        qv::LetterTable::Instance().SetMachineDisks(std::nullopt);
    }

    std::string Image(const std::string& name, uint64_t bytes) {
        const std::string path = dir.File(name);
        MakeImage(path, bytes);
        return path;
    }

    void Open(const std::vector<std::string>& images) {
        for (const std::string& i : images) qv::LetterTable::Instance().RegisterImage(i);
        qv::DialogOptions options;
        options.imageFiles = images;
        options.machineDisks = false;
        options.messages = &messages;
        dlg = std::make_unique<qv::CQuorvaneDlg>(options);
        dlg->show();
        QCoreApplication::processEvents();
        ASSERT_EQ(dlg->m_cmbDrive->count(), int(images.size()));
    }

    // Selects drive list entry i as the operator does, which rebuilds the map.
    void ChooseDrive(int i) {
        dlg->m_cmbDrive->setCurrentIndex(i);
        emit dlg->m_cmbDrive->activated(i);
    }

    QString Status() const { return GetLabel(IDC_STATUS); }
    QString StatusTip() const { return qv::GetDlgItem(dlg.get(), IDC_STATUS)->toolTip(); }
    QString GetLabel(int id) const { return static_cast<QLabel*>(qv::GetDlgItem(dlg.get(), id))->text(); }

    // Runs Start and lets the window run until the worker has reported back.
    int StartAndWait() {
        int result = -1;
        bool done = false;
        QObject::connect(dlg.get(), &qv::CQuorvaneDlg::FormatFinished, dlg.get(), [&](int r) {
            result = r;
            done = true;
        });
        dlg->m_btnStart->click();
        if (!dlg->m_bFormatting) return -2;  // refused before the worker started
        EXPECT_TRUE(RunUntil([&] { return done; }));
        return result;
    }

    TempDir dir;
    qv::CScriptedMessages messages;
    std::unique_ptr<qv::CQuorvaneDlg> dlg;
};

TEST_F(Dialog, FreeRegionAndPartitionClicksSetTextsBoundsBandAndStates) {
    const std::string image = Image("sel.img", 4096 * kMiB);
    MakePartitions(image, {1500});
    Open({image});
    ASSERT_EQ(dlg->m_wndMap.GetItemCount(), 2);
    EXPECT_TRUE(dlg->m_btnInitDrive->isEnabled());

    ASSERT_TRUE(dlg->ClickRegion(1));
    EXPECT_EQ(GetLabel(IDC_PARTITION_INFO), U("未割り当て  2.53 GB"));
    const qv::SizeBounds b = qv::BoundsOfRegion(dlg->Regions()[1]);
    EXPECT_EQ(b.maxSizeMB, 2593u);
    EXPECT_EQ(GetLabel(IDC_MAXSIZE), U("2593 MB"));
    EXPECT_EQ(GetLabel(IDC_MINSIZE), U("255 MB"));
    EXPECT_EQ(dlg->m_edtSize->text(), QStringLiteral("2593"));
    EXPECT_EQ(dlg->m_spinSize->minimum(), 255);
    EXPECT_EQ(dlg->m_spinSize->maximum(), 2593);
    EXPECT_EQ(dlg->m_spinSize->value(), 2593);
    EXPECT_EQ(dlg->m_grpFormat->GetTitleBackColor(), qv::RGB(255, 255, 0));
    EXPECT_EQ(dlg->m_grpFormat->GetClientBackColor(), qv::GetSysColor(qv::COLOR_BTNFACE));
    EXPECT_TRUE(dlg->m_btnStart->isEnabled());
    EXPECT_TRUE(dlg->m_edtVolumeLabel->isEnabled());
    EXPECT_TRUE(dlg->m_edtSize->isEnabled());
    EXPECT_TRUE(dlg->m_chkQuickFormat->isEnabled());
    EXPECT_FALSE(dlg->m_btnDelete->isEnabled());
    EXPECT_TRUE(qv::ControlToolTipTexts(dlg->m_btnStart).contains(U("フォーマットを開始します")));

    ASSERT_TRUE(dlg->ClickRegion(0));
    EXPECT_EQ(GetLabel(IDC_PARTITION_INFO), U("D: FAT32  1.46 GB"));
    EXPECT_EQ(GetLabel(IDC_MAXSIZE), QString());
    EXPECT_EQ(GetLabel(IDC_MINSIZE), QString());
    EXPECT_EQ(dlg->m_edtSize->text(), QStringLiteral("0"));
    EXPECT_EQ(dlg->m_grpFormat->GetTitleBackColor(), qv::GetSysColor(qv::COLOR_BTNFACE));
    EXPECT_FALSE(dlg->m_btnStart->isEnabled());
    EXPECT_FALSE(dlg->m_edtVolumeLabel->isEnabled());
    EXPECT_FALSE(dlg->m_edtSize->isEnabled());
    EXPECT_FALSE(dlg->m_chkQuickFormat->isEnabled());
    EXPECT_TRUE(dlg->m_btnDelete->isEnabled());
    EXPECT_TRUE(messages.shown.empty());
}

// The map from the keyboard: the arrows, Home and End select as a click does, with the same
// texts and commands, and stop at either end.
TEST_F(Dialog, TheMapIsWorkedFromTheKeyboardAsByClicks) {
    const std::string image = Image("mapkeys.img", 4096 * kMiB);
    MakePartitions(image, {1000, 1000});
    Open({image});
    ASSERT_EQ(dlg->m_wndMap.GetItemCount(), 3);
    EXPECT_EQ(dlg->m_wndMap.focusPolicy(), Qt::StrongFocus);
    struct Case {
        int key;
        int selected;
    };
    const Case cases[] = {
        {Qt::Key_Right, 0}, {Qt::Key_Right, 1}, {Qt::Key_End, 2},  {Qt::Key_Right, 2},
        {Qt::Key_Left, 1},  {Qt::Key_Home, 0},  {Qt::Key_Left, 0},
    };
    for (const Case& c : cases) {
        QKeyEvent press(QEvent::KeyPress, c.key, Qt::NoModifier);
        QCoreApplication::sendEvent(&dlg->m_wndMap, &press);
        EXPECT_TRUE(press.isAccepted());
        ASSERT_EQ(dlg->m_wndMap.GetSelectedIndex(), c.selected) << c.key;
    }
    // What a key selected is what a click on it gives: the texts and the commands offered.
    const auto state = [this] {
        return std::vector<QString>{GetLabel(IDC_PARTITION_INFO), GetLabel(IDC_MAXSIZE),
                                    dlg->m_edtSize->text(), QString::number(dlg->m_btnStart->isEnabled()),
                                    QString::number(dlg->m_btnDelete->isEnabled())};
    };
    for (int key : {Qt::Key_End, Qt::Key_Home}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QCoreApplication::sendEvent(&dlg->m_wndMap, &press);
        const int selected = dlg->m_wndMap.GetSelectedIndex();
        const std::vector<QString> byKey = state();
        ASSERT_TRUE(dlg->ClickRegion(selected == 0 ? 1 : 0));
        ASSERT_TRUE(dlg->ClickRegion(selected));
        EXPECT_EQ(state(), byKey) << key;
    }
    EXPECT_EQ(GetLabel(IDC_PARTITION_INFO), U("D: FAT32  0.98 GB"));
    EXPECT_TRUE(messages.shown.empty());
}

TEST_F(Dialog, UpAndDownInTheSizeFieldStepItAsTheUpDownDoes) {
    Open({Image("keys.img", 4096 * kMiB)});
    ASSERT_TRUE(dlg->ClickRegion(0));
    const int max = int(dlg->m_nMaxSizeMB), min = int(dlg->m_nMinSizeMB);
    // The up-down sits against the field's right edge.
    EXPECT_EQ(dlg->m_spinSize->geometry().left(), dlg->m_edtSize->geometry().right() + 1);
    struct Case {
        QString shown;
        int key;
        int after;
    };
    const Case cases[] = {
        {QString::number(max), Qt::Key_Up, max},  // the range holds at both ends
        {QString::number(max), Qt::Key_Down, max - 1},
        {QString::number(min), Qt::Key_Down, min},
        {QStringLiteral("1000"), Qt::Key_Up, 1001},
        {QStringLiteral("7"), Qt::Key_Up, min + 1},  // a number below the range steps from its bottom
        {QString(), Qt::Key_Down, min},              // no number: from the up-down's own position
    };
    for (const Case& c : cases) {
        dlg->m_edtSize->setText(c.shown);
        QKeyEvent press(QEvent::KeyPress, c.key, Qt::NoModifier);
        QCoreApplication::sendEvent(dlg->m_edtSize, &press);
        EXPECT_EQ(dlg->m_edtSize->text(), QString::number(c.after)) << c.shown.toStdString();
        EXPECT_EQ(dlg->m_spinSize->value(), c.after) << c.shown.toStdString();
    }
    // What the field then holds is what Start takes.
    ASSERT_TRUE(dlg->UpdateData(true));
    EXPECT_EQ(dlg->m_nSizeMB, uint32_t(min));
}

TEST_F(Dialog, FreeRegionThatCannotTakeAPartitionIsNotOffered) {
    // A gap between the second and third partitions: a partition made through its slot code
    // would go after the first one and move entries that are in use. Start must not be offered,
    // and the status line says why.
    const std::string image = Image("gap.img", 2048 * kMiB);
    const RunResult r = RunCommand(
        "printf 'start=2048, size=614400, type=c\\nstart=616448, size=614400, type=c\\n"
        "start=1845248, size=614400, type=c\\n' | sfdisk -q --no-reread --no-tell-kernel " +
        image);
    ASSERT_EQ(r.status, 0) << r.output;
    Open({image});
    int gap = -1;
    for (int i = 0; i < dlg->m_wndMap.GetItemCount(); ++i)
        if (dlg->Regions()[size_t(i)].unallocated && !dlg->Regions()[size_t(i)].creatable) gap = i;
    ASSERT_EQ(gap, 2);
    const uint64_t before = HashOutside(image, 0, 0);
    ASSERT_TRUE(dlg->ClickRegion(gap));
    EXPECT_FALSE(dlg->m_btnStart->isEnabled());
    EXPECT_FALSE(dlg->m_edtSize->isEnabled());
    // A short reason on the line, the engine's reason in full as its tip.
    EXPECT_EQ(Status(), U("この領域に使えるパーティションテーブルの項目がありません"));
    EXPECT_TRUE(StatusTip().startsWith(U("この空き領域にはパーティションを作成できません: ")))
        << StatusTip().toStdString();
    // Even pressed, Start writes nothing there.
    dlg->OnStart();
    EXPECT_FALSE(dlg->m_bFormatting);
    EXPECT_EQ(HashOutside(image, 0, 0), before);
    // The free region at the end is still offered.
    ASSERT_TRUE(dlg->ClickRegion(4));
    EXPECT_TRUE(dlg->m_btnStart->isEnabled());
    EXPECT_EQ(Status(), QString());
}

TEST_F(Dialog, DriveThatCannotBeOpenedShowsTheErrorEntry) {
    const std::string image = Image("gone.img", 64 * kMiB);
    Open({image});
    std::filesystem::remove(image);
    dlg->OnRefresh();
    ASSERT_EQ(dlg->m_wndMap.GetItemCount(), 1);
    // In the window's language, with the system's reason in the status line's tip, and no size:
    // the file that would tell it is gone.
    const QString unable = U("%1 を開けません").arg(QString::fromStdString(image));
    EXPECT_EQ(dlg->m_wndMap.GetItemText(0), unable);
    EXPECT_EQ(dlg->m_wndMap.GetItemSize(0), 0u);
    EXPECT_EQ(StatusTip(), unable + U(": ") + QString::fromStdString(qv::dev::SystemErrorText(ENOENT)));
    EXPECT_FALSE(dlg->m_btnInitDrive->isEnabled());
    // A lone region of size 0 fills the bar but takes no click; the map's message stands for one.
    dlg->OnSelectChanged(&dlg->m_wndMap, 0);
    EXPECT_EQ(GetLabel(IDC_PARTITION_INFO), unable);
    EXPECT_FALSE(dlg->m_btnStart->isEnabled());
    // Delete could only fail on opening the drive: it is not offered.
    EXPECT_FALSE(dlg->m_btnDelete->isEnabled());
}

TEST_F(Dialog, StartCreatesAndFormatsAPartitionOfTheMaximumSize) {
    const std::string image = Image("start.img", 600 * kMiB);
    Open({image});
    ASSERT_TRUE(dlg->ClickRegion(0));
    const uint32_t max = dlg->m_nMaxSizeMB;
    ASSERT_GT(max, 255u);
    dlg->m_edtVolumeLabel->setText(QStringLiteral("TESTVOL"));
    QStringList statuses;
    QObject::connect(dlg.get(), &qv::CQuorvaneDlg::StatusShown, [&](const QString& s) { statuses << s; });
    const uint64_t tail = HashOutside(image, 0, (1 + uint64_t(max)) * kMiB);

    ASSERT_EQ(StartAndWait(), 0) << ::testing::PrintToString(messages.Texts());
    ASSERT_EQ(messages.shown.size(), 1u) << ::testing::PrintToString(messages.Texts());
    EXPECT_EQ(messages.shown[0],
              std::make_pair(qv::MsgIcon::Information, std::string("フォーマットが終了しました")));
    ASSERT_GE(statuses.size(), 3);
    EXPECT_EQ(statuses[0], U("パーティションを作成しています"));
    EXPECT_EQ(statuses[1], U("フォーマットしています"));
    EXPECT_EQ(statuses.back(), QString());
    EXPECT_TRUE(statuses.contains(U("データ領域を初期化しています")));
    // The window is back to idle: Start reads Start and waits for a new selection.
    EXPECT_EQ(dlg->m_btnStart->text(), U("開始"));
    EXPECT_FALSE(dlg->m_btnStart->isEnabled());
    EXPECT_TRUE(dlg->m_cmbDrive->isEnabled());
    EXPECT_FALSE(dlg->m_bFormatting);
    EXPECT_FALSE(dlg->IsWorkerActive());

    // The map rebuilt at the start shows the new partition where the free region was.
    ASSERT_GE(dlg->Regions().size(), 1u);
    const qv::MapRegion& made = dlg->Regions()[0];
    EXPECT_FALSE(made.unallocated);
    EXPECT_EQ(made.startBytes, kMiB);
    EXPECT_EQ(made.endBytes - made.startBytes, uint64_t(max) * kMiB);
    const RunResult fsck = CheckFat(image, made.startBytes, made.endBytes - made.startBytes);
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    EXPECT_EQ(HashOutside(image, 0, made.endBytes), tail) << "bytes after the new partition changed";
    const RunResult label =
        RunCommand("blkid -p -o value -s LABEL -O " + std::to_string(made.startBytes) + " " + image);
    EXPECT_NE(label.output.find("TESTVOL"), std::string::npos) << label.output;
}

TEST_F(Dialog, StartRefusesSizesAndLabelsItCannotUseAndWritesNothing) {
    const std::string image = Image("refuse.img", 600 * kMiB);
    Open({image});
    ASSERT_TRUE(dlg->ClickRegion(0));
    const uint32_t max = dlg->m_nMaxSizeMB, min = dlg->m_nMinSizeMB;
    struct Case {
        QString size;
        QString label;
        std::string message;
    };
    const Case cases[] = {
        {QString::number(max + 1), {}, std::to_string(max) + " MB以下のサイズを入力してください"},
        {QString::number(min - 1), {}, std::to_string(min) + " MB以上のサイズを入力してください"},
        {QStringLiteral("12a"), {}, "正の整数を入力してください。"},
        {QString(), {}, "正の整数を入力してください。"},
        {QStringLiteral("4294967296"), {}, "正の整数を入力してください。"},
        {QString::number(max), QStringLiteral("A*B"), ""},  // the engine's own reason for the label
    };
    const uint64_t before = HashOutside(image, 0, 0);
    for (const Case& c : cases) {
        messages.Clear();
        dlg->m_edtSize->setText(c.size);
        dlg->m_edtVolumeLabel->setText(c.label);
        dlg->m_btnStart->click();
        ASSERT_EQ(messages.shown.size(), 1u) << c.size.toStdString();
        if (!c.message.empty()) {
            EXPECT_EQ(messages.shown[0].second, c.message);
        }
        EXPECT_FALSE(dlg->m_bFormatting);
        EXPECT_TRUE(dlg->m_btnStart->isEnabled())
            << "the operator corrects the entry and presses Start again";
    }
    EXPECT_EQ(HashOutside(image, 0, 0), before);
}

TEST_F(Dialog, StopDuringAFullFormatAsksThenStopsAndLeavesAValidVolume) {
    const std::string image = Image("stop.img", 40960 * kMiB);
    Open({image});
    ASSERT_TRUE(dlg->ClickRegion(0));
    // Leave free space behind the new partition, for a click on it while the format runs.
    dlg->m_edtSize->setText(QString::number(dlg->m_nMaxSizeMB - 8192));

    // Hold the worker at its first progress step of the data area, so the format is certainly
    // running while the operator acts.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
        std::atomic<bool> reached{false};
    };
    auto gate = std::make_shared<Gate>();
    dlg->m_workerProgressHook = [gate] {
        std::unique_lock lock(gate->m);
        gate->reached.store(true);
        gate->cv.wait(lock, [&] { return gate->open; });
    };
    struct Opener {
        std::shared_ptr<Gate> g;
        ~Opener() {
            std::lock_guard lock(g->m);
            g->open = true;
            g->cv.notify_all();
        }
    } opener{gate};
    bool done = false;
    QObject::connect(dlg.get(), &qv::CQuorvaneDlg::FormatFinished, dlg.get(), [&](int) { done = true; });

    dlg->m_btnStart->click();
    ASSERT_TRUE(dlg->m_bFormatting) << ::testing::PrintToString(messages.Texts());
    ASSERT_TRUE(RunUntil([&] { return gate->reached.load(); }));
    EXPECT_EQ(dlg->m_btnStart->text(), U("中止(&S)"));
    EXPECT_TRUE(dlg->m_btnStart->isEnabled());
    EXPECT_FALSE(dlg->m_cmbDrive->isEnabled());
    EXPECT_FALSE(dlg->m_btnDelete->isEnabled());
    EXPECT_FALSE(dlg->m_btnInitDrive->isEnabled());
    EXPECT_TRUE(qv::ControlToolTipTexts(dlg->m_btnStart).contains(U("テータ領域の初期化を中止します")));
    // The information line names the volume being formatted, as the map draws it; the fields the
    // format started with look as unchangeable as they are; the bar shows its percentage.
    EXPECT_EQ(GetLabel(IDC_PARTITION_INFO), dlg->m_wndMap.GetItemText(0) + U("  ") +
                                                QString::asprintf("%0.2f GB", dlg->Regions()[0].size * 0.01));
    EXPECT_EQ(dlg->Regions()[0].kind, qv::RegionKind::Partition);
    for (QWidget* w :
         std::initializer_list<QWidget*>{dlg->m_edtSize, dlg->m_edtVolumeLabel, dlg->m_chkQuickFormat})
        EXPECT_FALSE(w->isEnabled()) << w->metaObject()->className();
    EXPECT_TRUE(dlg->m_pProgress->isTextVisible());
    EXPECT_TRUE(dlg->m_pProgress->text().endsWith(U("%")) || dlg->m_pProgress->text().contains(U("%  ")))
        << dlg->m_pProgress->text().toStdString();
    // Refresh while the format runs keeps what the worker last said.
    const QString status = Status();
    EXPECT_FALSE(status.isEmpty());
    dlg->OnRefresh();
    EXPECT_EQ(Status(), status);

    // A click on the map while formatting moves the highlight and nothing else.
    const QString info = GetLabel(IDC_PARTITION_INFO);
    const int other = dlg->m_wndMap.GetSelectedIndex() == 0 ? 1 : 0;
    ASSERT_TRUE(dlg->ClickRegion(other));
    EXPECT_EQ(dlg->m_wndMap.GetSelectedIndex(), other);
    EXPECT_EQ(GetLabel(IDC_PARTITION_INFO), info);
    EXPECT_FALSE(dlg->m_btnDelete->isEnabled());

    messages.answers = {false};
    dlg->m_btnStart->click();
    ASSERT_EQ(messages.asked.size(), 1u);
    EXPECT_EQ(messages.asked[0], "テータ領域は未だ全て初期化されていませんが中止しますか?");
    EXPECT_FALSE(dlg->FormatStopRequested());
    EXPECT_TRUE(dlg->m_bFormatting);

    messages.answers = {true};
    dlg->m_btnStart->click();
    EXPECT_TRUE(dlg->FormatStopRequested());
    EXPECT_EQ(Status(), U("テータ領域の初期化を中止しています"));

    {
        std::lock_guard lock(gate->m);
        gate->open = true;
        gate->cv.notify_all();
    }
    ASSERT_TRUE(RunUntil([&] { return done; }));
    ASSERT_FALSE(messages.shown.empty());
    // A stopped format says so: the file system is complete, the clearing of its data area is not.
    EXPECT_EQ(messages.shown.back(),
              std::make_pair(qv::MsgIcon::Information,
                             std::string("フォーマットが終了しました (データ領域の初期化は中止されました)")));
    EXPECT_EQ(dlg->m_btnStart->text(), U("開始"));
    EXPECT_FALSE(dlg->m_bFormatting);
    EXPECT_FALSE(dlg->m_pProgress->isTextVisible());

    dlg->OnRefresh();
    const qv::MapRegion& made = dlg->Regions()[0];
    ASSERT_FALSE(made.unallocated);
    const RunResult fsck = CheckFat(image, made.startBytes, made.endBytes - made.startBytes);
    if (fsck.status == -1) GTEST_SKIP() << fsck.output;
    EXPECT_EQ(fsck.status, 0) << fsck.output;
}

// While the Stop question is open the worker sends no new write: it waits before its next piece,
// and on OK it stops there.
TEST_F(Dialog, NothingIsWrittenWhileTheStopQuestionIsOpen) {
    const std::string image = Image("held.img", 40960 * kMiB);
    Open({image});
    ASSERT_TRUE(dlg->ClickRegion(0));
    std::atomic<int> pieces{0};
    // Each piece takes a while, as on a real stick: the format is certainly still running when
    // the question opens, and without the hold it would report several pieces meanwhile.
    dlg->m_workerProgressHook = [&pieces] {
        ++pieces;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    };
    bool done = false;
    QObject::connect(dlg.get(), &qv::CQuorvaneDlg::FormatFinished, dlg.get(), [&](int) { done = true; });
    dlg->m_btnStart->click();
    ASSERT_TRUE(dlg->m_bFormatting) << ::testing::PrintToString(messages.Texts());
    ASSERT_TRUE(RunUntil([&] { return pieces.load() >= 2 || done; }));
    ASSERT_FALSE(done) << "the format ended before the question could be asked";

    // Asked, then cancelled: the worker stood still for as long as the question was open.
    int during = -1;
    messages.whileAsking = [&] {
        const int before = pieces.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        // A piece already past the hold point when the question opened may still report.
        during = pieces.load() - before;
    };
    messages.answers = {false};
    dlg->m_btnStart->click();
    EXPECT_LE(during, 1);
    EXPECT_TRUE(dlg->m_bFormatting);
    // The worker goes on after a Cancel.
    const int resumed = pieces.load();
    ASSERT_TRUE(RunUntil([&] { return pieces.load() > resumed + 1 || done; }));

    // Asked, then OK: at most the piece under way reports, and the format stops.
    messages.answers = {true};
    dlg->m_btnStart->click();
    messages.whileAsking = nullptr;
    EXPECT_LE(during, 1);
    const int atStop = pieces.load();
    ASSERT_TRUE(RunUntil([&] { return done; }));
    // The stop's own report of an empty bar is the one call that may follow.
    EXPECT_LE(pieces.load() - atStop, 2);
    EXPECT_FALSE(dlg->m_bFormatting);
}

// A new volume leaves its free count to readers, so the chart counts its FAT (256 MB on a 2 TB
// volume). The count is held here: the window must go on answering, and the figures of the
// partition must not appear once another region is selected.
TEST_F(Dialog, TheUsageChartCountsOffTheWindowAndShowsOnlyTheRegionSelected) {
    Open({Image("count.img", 4096 * kMiB)});
    ASSERT_TRUE(dlg->ClickRegion(0));
    dlg->m_edtSize->setText(QStringLiteral("1500"));
    dlg->m_chkQuickFormat->setChecked(true);
    ASSERT_EQ(StartAndWait(), 0) << ::testing::PrintToString(messages.Texts());
    dlg->OnRefresh();
    qv::CDriveInfo* chart = dlg->m_driveInfo;
    ASSERT_TRUE(RunUntil([&] { return !chart->IsWorkerRunning(); }));

    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
        std::atomic<bool> reached{false};
        void Open() {
            std::lock_guard lock(m);
            open = true;
            cv.notify_all();
        }
    };
    auto gate = std::make_shared<Gate>();
    struct Opener {
        std::shared_ptr<Gate> g;
        ~Opener() { g->Open(); }
    } opener{gate};
    chart->m_countHook = [gate] {
        std::unique_lock lock(gate->m);
        gate->reached.store(true);
        gate->cv.wait(lock, [&] { return gate->open; });
    };
    int shown = 0;
    QObject::connect(chart, &qv::CDriveInfo::FiguresReady, chart, [&] { ++shown; });

    ASSERT_TRUE(dlg->ClickRegion(0));
    ASSERT_TRUE(RunUntil([&] { return gate->reached.load(); }));
    EXPECT_TRUE(chart->IsCounting());
    EXPECT_EQ(chart->m_ullTotalBytes, 0u) << "nothing to show before the count ends";
    // The window answers a click while the count is held.
    ASSERT_TRUE(dlg->ClickRegion(1));
    EXPECT_TRUE(GetLabel(IDC_PARTITION_INFO).startsWith(U("未割り当て")))
        << GetLabel(IDC_PARTITION_INFO).toStdString();
    EXPECT_TRUE(dlg->m_btnStart->isEnabled());
    EXPECT_FALSE(chart->IsCounting());

    gate->Open();
    ASSERT_TRUE(RunUntil([&] { return !chart->IsWorkerRunning(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(shown, 0) << "the partition's figures came after the free region was selected";
    EXPECT_EQ(chart->m_strRoot, "");
    EXPECT_EQ(chart->m_ullTotalBytes, 0u);

    // Back on the partition, its figures come once counted: nothing used but the root directory.
    chart->m_countHook = nullptr;
    ASSERT_TRUE(dlg->ClickRegion(0));
    ASSERT_TRUE(RunUntil([&] { return shown == 1; }));
    EXPECT_GT(chart->m_ullTotalBytes, 1400 * kMiB);
    EXPECT_LE(chart->m_ullUsedBytes, 64 * 1024u);
}

TEST_F(Dialog, ClosingDuringAFormatAsksStopsAndWaitsForTheWorker) {
    const std::string image = Image("close.img", 40960 * kMiB);
    Open({image});
    ASSERT_TRUE(dlg->ClickRegion(0));
    dlg->m_edtSize->setText(QString::number(dlg->m_nMaxSizeMB));
    auto reached = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    dlg->m_workerProgressHook = [reached, release] {
        reached->store(true);
        while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    struct Releaser {
        std::shared_ptr<std::atomic<bool>> r;
        ~Releaser() { r->store(true); }
    } releaser{release};
    dlg->m_btnStart->click();
    ASSERT_TRUE(RunUntil([&] { return reached->load(); }));

    messages.answers = {false};
    dlg->reject();
    EXPECT_TRUE(dlg->isVisible()) << "Cancel keeps the window and the format";
    EXPECT_FALSE(dlg->FormatStopRequested());

    messages.answers = {true};
    // Let the worker go once the window is waiting for it.
    QTimer::singleShot(0, [release] { release->store(true); });
    dlg->reject();
    EXPECT_TRUE(dlg->FormatStopRequested());
    EXPECT_FALSE(dlg->IsWorkerActive());
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(messages.shown.back().second,
              "フォーマットが終了しました (データ領域の初期化は中止されました)");
}

#ifdef QV_SELF_UPDATE
// The window closing while its About box checks for an update: the box goes first and takes
// the check with it, without waiting for the silent server.
TEST_F(Dialog, ClosingWithAnUpdateCheckRunningEndsTheCheck) {
    Open({Image("about.img", 64 * kMiB)});
    // A server that takes the connection and never answers: a socket that listens and never reads.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 8), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);

    auto* about = new qv::CAboutDlg(dlg.get());
    about->SetUpdateBase("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                         "/download/Quorvane/");
    qv::CAutoUpdater::Options options;
    options.executablePath = dir.File("quorvane");
    options.connected = [] { return true; };
    options.dpkgInfoFolder.clear();
    about->SetUpdaterOptions(options);
    about->show();
    about->OnUpdateCheck();
    ASSERT_TRUE(about->IsUpdateRunning());
    QCoreApplication::processEvents();

    const auto start = std::chrono::steady_clock::now();
    dlg->reject();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_FALSE(about->IsUpdateRunning());
    EXPECT_FALSE(about->isVisible());
    EXPECT_FALSE(dlg->isVisible());
    ::close(silent);
}
#endif

TEST_F(Dialog, DeleteTakesOnlyTheLastPartition) {
    const std::string image = Image("del.img", 1024 * kMiB);
    MakePartitions(image, {300, 300});
    Open({image});
    ASSERT_EQ(dlg->m_wndMap.GetItemCount(), 3);
    const uint64_t before = HashOutside(image, 0, 0);

    ASSERT_TRUE(dlg->ClickRegion(0));
    ASSERT_TRUE(dlg->m_btnDelete->isEnabled());
    messages.answers = {true};
    dlg->m_btnDelete->click();
    EXPECT_EQ(messages.Texts(), std::vector<std::string>{"最後尾のパーティションから削除してください"});
    EXPECT_EQ(HashOutside(image, 0, 0), before);

    messages.Clear();
    ASSERT_TRUE(dlg->ClickRegion(1));
    messages.answers = {false};
    dlg->m_btnDelete->click();
    EXPECT_EQ(HashOutside(image, 0, 0), before) << "Cancel writes nothing";

    ASSERT_TRUE(dlg->ClickRegion(1));
    messages.answers = {true};
    dlg->m_btnDelete->click();
    EXPECT_TRUE(messages.shown.empty()) << ::testing::PrintToString(messages.Texts());
    ASSERT_EQ(dlg->m_wndMap.GetItemCount(), 2);
    EXPECT_FALSE(dlg->Regions()[0].unallocated);
    EXPECT_TRUE(dlg->Regions()[1].unallocated);
    EXPECT_FALSE(dlg->m_btnDelete->isEnabled());
}

TEST_F(Dialog, InitialiseEmptiesTheTable) {
    const std::string image = Image("init.img", 1024 * kMiB);
    MakePartitions(image, {300, 300});
    Open({image});
    messages.answers = {true};
    dlg->m_btnInitDrive->click();
    EXPECT_TRUE(messages.shown.empty()) << ::testing::PrintToString(messages.Texts());
    ASSERT_EQ(dlg->m_wndMap.GetItemCount(), 1);
    EXPECT_TRUE(dlg->Regions()[0].unallocated);
    EXPECT_EQ(dlg->Regions()[0].slot, 0);
    const RunResult dump = RunCommand("sfdisk --dump " + image + " | grep -c start=");
    EXPECT_EQ(dump.output, "0\n");
}

// Partitions of types the map does not manage: drawn as what they are, in their own colour, never
// as free space, and nothing is offered on them.
TEST_F(Dialog, OtherPartitionTypesAreDrawnAsThemselvesAndTakeNothing) {
    const std::string image = Image("others.img", 1024 * kMiB);
    const RunResult r = RunCommand(
        "printf 'start=2048, size=204800, type=83\\nstart=206848, size=204800, type=82\\n"
        "start=411648, size=204800, type=5\\n' | sfdisk -q --no-reread --no-tell-kernel " +
        image);
    ASSERT_EQ(r.status, 0) << r.output;
    Open({image});
    const char* const names[] = {"Linux", "Linux スワップ", "拡張"};
    ASSERT_EQ(dlg->m_wndMap.GetItemCount(), 4);
    // The map as drawn: each region's own colour where its text does not cover it.
    const QImage drawn = dlg->m_wndMap.grab().toImage();
    std::vector<uint32_t> sizes;
    for (int i = 0; i < 4; ++i) sizes.push_back(dlg->m_wndMap.GetItemSize(i));
    const std::vector<int> edges =
        qv::pctmap::PaintedEdges(qv::pctmap::Fractions(sizes), dlg->m_wndMap.ClientSize().width());
    const uint64_t before = HashOutside(image, 0, 0);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i]);
        const qv::MapRegion& region = dlg->Regions()[size_t(i)];
        EXPECT_EQ(region.kind, qv::RegionKind::Other);
        EXPECT_EQ(dlg->m_wndMap.GetItemText(i), U(names[i]));
        EXPECT_EQ(dlg->m_wndMap.IsItemUnallocated(i), 0);
        const int left = i == 0 ? 0 : edges[size_t(i) - 1];
        const QPoint inside = QPoint(left + 4, 4) + dlg->m_wndMap.contentsRect().topLeft();
        EXPECT_EQ(drawn.pixelColor(inside * drawn.devicePixelRatio()).rgb() & 0xFFFFFF, 0xEED6AFu)
            << std::hex << drawn.pixelColor(inside).rgb();
        ASSERT_TRUE(dlg->ClickRegion(i));
        EXPECT_FALSE(dlg->m_btnStart->isEnabled());
        EXPECT_FALSE(dlg->m_btnDelete->isEnabled());
        EXPECT_FALSE(dlg->m_edtSize->isEnabled());
        EXPECT_TRUE(GetLabel(IDC_PARTITION_INFO).startsWith(U(names[i]) + QStringLiteral("  0.10 GB")))
            << GetLabel(IDC_PARTITION_INFO).toStdString();
        EXPECT_EQ(Status(), U("この種類のパーティションは変更できません"));
        EXPECT_TRUE(StatusTip().contains(QStringLiteral("0x"))) << StatusTip().toStdString();
        dlg->OnStart();
        EXPECT_FALSE(dlg->m_bFormatting);
    }
    EXPECT_EQ(HashOutside(image, 0, 0), before);
}

// After every operation the format group, the information line and the chart show the new map:
// no bounds, band or region of the map that was.
TEST_F(Dialog, EveryOperationLeavesTheStateOfTheNewMap) {
    const std::string image = Image("ops.img", 600 * kMiB);
    Open({image});
    auto expectFresh = [&](const char* after) {
        SCOPED_TRACE(after);
        EXPECT_EQ(GetLabel(IDC_PARTITION_INFO), QString());
        EXPECT_EQ(GetLabel(IDC_MAXSIZE), QString());
        EXPECT_EQ(GetLabel(IDC_MINSIZE), QString());
        EXPECT_EQ(dlg->m_grpFormat->GetTitleBackColor(), dlg->m_grpFormat->GetClientBackColor());
        EXPECT_FALSE(dlg->m_btnStart->isEnabled());
        EXPECT_FALSE(dlg->m_btnDelete->isEnabled());
        EXPECT_FALSE(dlg->m_edtSize->isEnabled());
        EXPECT_EQ(dlg->m_wndMap.GetSelectedIndex(), -1);
    };
    // Create and format: the first half of the drive.
    ASSERT_TRUE(dlg->ClickRegion(0));
    EXPECT_NE(dlg->m_grpFormat->GetTitleBackColor(), dlg->m_grpFormat->GetClientBackColor());
    dlg->m_edtSize->setText(QStringLiteral("300"));
    dlg->m_chkQuickFormat->setChecked(true);
    ASSERT_EQ(StartAndWait(), 0) << ::testing::PrintToString(messages.Texts());
    expectFresh("create and format");
    ASSERT_EQ(dlg->Regions().size(), 2u);
    EXPECT_EQ(dlg->Regions()[0].kind, qv::RegionKind::Partition);
    EXPECT_TRUE(dlg->Regions()[0].partitionType == 0x0B || dlg->Regions()[0].partitionType == 0x0C);
    // The new volume, now formatted, is what a click on it shows.
    ASSERT_TRUE(dlg->ClickRegion(0));
    EXPECT_TRUE(GetLabel(IDC_PARTITION_INFO).contains(QStringLiteral("FAT32")))
        << GetLabel(IDC_PARTITION_INFO).toStdString();
    // Delete it.
    messages.Clear();
    messages.answers = {true};
    dlg->m_btnDelete->click();
    EXPECT_TRUE(messages.shown.empty()) << ::testing::PrintToString(messages.Texts());
    expectFresh("delete");
    ASSERT_EQ(dlg->Regions().size(), 1u);
    EXPECT_EQ(dlg->Regions()[0].kind, qv::RegionKind::Free);
    // Initialise, with a free region selected before.
    ASSERT_TRUE(dlg->ClickRegion(0));
    messages.answers = {true};
    dlg->m_btnInitDrive->click();
    EXPECT_TRUE(messages.shown.empty()) << ::testing::PrintToString(messages.Texts());
    expectFresh("initialise");
}

// Twelve logical drives, as sfdisk and the kernel read them: every one on the map, wide enough to
// click, and the last one deleted through the window.
TEST_F(Dialog, EveryLogicalDriveOfALongChainIsShown) {
    const std::string image = Image("logicals.img", 64 * kMiB);
    std::string script = "label: dos\\nstart=2048, type=5\\n";
    for (int i = 0; i < 12; ++i) script += "size=2048, type=c\\n";
    ASSERT_EQ(RunCommand("printf '" + script + "' | sfdisk -q --no-reread --no-tell-kernel " + image).status,
              0);
    Open({image});
    int partitions = 0, last = -1;
    for (size_t i = 0; i < dlg->Regions().size(); ++i) {
        EXPECT_NE(dlg->Regions()[i].kind, qv::RegionKind::Error) << qv::RegionLabel(dlg->Regions()[i]);
        if (dlg->Regions()[i].kind == qv::RegionKind::Partition) {
            ++partitions;
            last = int(i);
        }
    }
    EXPECT_EQ(partitions, 12);
    EXPECT_TRUE(dlg->m_btnInitDrive->isEnabled());
    // Each of them is drawn wide enough to click, though 1 MiB is no share of the bar at all.
    for (int i = 0; i < last; ++i) EXPECT_GE(dlg->m_wndMap.ItemRect(i).width(), 6) << i;
    ASSERT_TRUE(dlg->ClickRegion(last));
    EXPECT_TRUE(dlg->m_btnDelete->isEnabled());
    messages.answers = {true};
    dlg->m_btnDelete->click();
    EXPECT_TRUE(messages.shown.empty()) << ::testing::PrintToString(messages.Texts());
    EXPECT_EQ(RunCommand("sfdisk -d " + image + " | grep -c 'type=c'").output, "11\n");
}

// A table that cannot be read (a chain of more logical drives than a layout holds): the map's
// one entry says so, and Initialise, its one remedy, is offered and makes an empty table.
TEST_F(Dialog, AnUnreadableTableCanBeInitialised) {
    const int records = qv::dev::kMaxLogicalDrives + 1;
    const std::string image = Image("unreadable.img", uint64_t(records + 2) * kMiB);
    {
        std::FILE* f = std::fopen(image.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        const auto write = [f](uint64_t lba, uint8_t type0, uint32_t start0, uint32_t count0, uint8_t type1,
                               uint32_t start1, uint32_t count1) {
            uint8_t sector[512] = {};
            const auto entry = [&sector](int i, uint8_t type, uint32_t start, uint32_t count) {
                uint8_t* e = sector + 446 + 16 * i;
                e[4] = type;
                for (int b = 0; b < 4; ++b) {
                    e[8 + b] = uint8_t(start >> (8 * b));
                    e[12 + b] = uint8_t(count >> (8 * b));
                }
            };
            entry(0, type0, start0, count0);
            entry(1, type1, start1, count1);
            sector[510] = 0x55;
            sector[511] = 0xAA;
            std::fseek(f, long(lba * 512), SEEK_SET);
            std::fwrite(sector, 1, 512, f);
        };
        write(0, 0x05, 2048, uint32_t(records) * 2048, 0, 0, 0);
        for (int k = 0; k < records; ++k)
            write(2048 + 2048 * uint64_t(k), 0x0C, 1, 2047, k + 1 < records ? 0x05 : 0,
                  uint32_t(k + 1) * 2048, k + 1 < records ? 2048 : 0);
        std::fclose(f);
    }
    Open({image});
    ASSERT_EQ(dlg->Regions().size(), 1u);
    EXPECT_EQ(dlg->Regions()[0].kind, qv::RegionKind::Error);
    EXPECT_FALSE(dlg->m_btnStart->isEnabled());
    EXPECT_FALSE(dlg->m_btnDelete->isEnabled());
    ASSERT_TRUE(dlg->m_btnInitDrive->isEnabled());
    messages.Clear();
    messages.answers = {true};
    dlg->m_btnInitDrive->click();
    EXPECT_TRUE(messages.shown.empty()) << ::testing::PrintToString(messages.Texts());
    ASSERT_EQ(dlg->Regions().size(), 1u);
    EXPECT_EQ(dlg->Regions()[0].kind, qv::RegionKind::Free);
    EXPECT_EQ(RunCommand("sfdisk -d " + image + " | grep -c start=").output, "0\n");
}

TEST_F(Dialog, GptDiskIsOneRegionThatTakesNothingUntilInitialised) {
    const std::string image = Image("gpt.img", 600 * kMiB);
    ASSERT_EQ(RunCommand("printf 'label: gpt\\nsize=100MiB\\n' | sfdisk -q " + image).status, 0);
    Open({image});
    ASSERT_EQ(dlg->m_wndMap.GetItemCount(), 1);
    EXPECT_EQ(dlg->m_wndMap.GetItemText(0), QStringLiteral("GPT"));
    EXPECT_FALSE(dlg->Regions()[0].unallocated);
    const uint64_t before = HashOutside(image, 0, 0);
    dlg->OnSelectChanged(&dlg->m_wndMap, 0);
    EXPECT_FALSE(dlg->m_btnStart->isEnabled());
    EXPECT_FALSE(dlg->m_btnDelete->isEnabled());
    EXPECT_EQ(Status(), U("GPT ドライブです。初期化すると使えます"));
    EXPECT_EQ(StatusTip(), QString::fromUtf8(qv::Tr(qv::kGptDriveText)));
    EXPECT_EQ(HashOutside(image, 0, 0), before);
    // Initialising is what converts it.
    ASSERT_TRUE(dlg->m_btnInitDrive->isEnabled());
    messages.answers = {true};
    dlg->m_btnInitDrive->click();
    EXPECT_TRUE(messages.shown.empty()) << ::testing::PrintToString(messages.Texts());
    ASSERT_EQ(dlg->m_wndMap.GetItemCount(), 1);
    EXPECT_TRUE(dlg->Regions()[0].unallocated);
    EXPECT_EQ(RunCommand("wipefs --noheadings --output TYPE " + image).output, "dos\n");
}

// The machine's drives are listed as a person counts them.
TEST(DriveListOrder, PathsCountAsNumbers) {
    struct Case {
        const char* a;
        const char* b;
        bool before;
    };
    const Case cases[] = {
        {"/dev/loop2", "/dev/loop10", true},     {"/dev/loop10", "/dev/loop2", false},
        {"/dev/loop1", "/dev/loop1", false},     {"/dev/sda", "/dev/sdb", true},
        {"/dev/nvme0n1", "/dev/nvme0n10", true}, {"/dev/nvme2n1", "/dev/nvme10n1", true},
        {"/dev/loop", "/dev/loop0", true},       {"/dev/loop007", "/dev/loop8", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qv::CDriveList::PathBefore(U(c.a), U(c.b)), c.before) << c.a << " " << c.b;
}

TEST_F(Dialog, ImagesAreListedAfterTheMachinesDrives) {
    // The second lies deep enough for its path not to fit the box.
    std::filesystem::create_directories(dir.File("a-folder-whose-name-is-long/and-another-one"));
    const std::string a = Image("first.img", 64 * kMiB),
                      b = Image("a-folder-whose-name-is-long/and-another-one/second.img", 64 * kMiB);
    Open({a, b});
    // Each with its size and its path beside its name.
    EXPECT_EQ(dlg->m_cmbDrive->itemText(0),
              U("ディスクイメージ (first.img)  0.06 GB  ") + QString::fromStdString(a));
    EXPECT_EQ(dlg->m_cmbDrive->itemText(1),
              U("ディスクイメージ (second.img)  0.06 GB  ") + QString::fromStdString(b));
    ChooseDrive(1);
    // Shortened in its folders, never in the file's name or the size, however narrow the box.
    auto* list = static_cast<qv::CDriveList*>(dlg->m_cmbDrive);
    const int shown = list->width();
    for (const int width : {shown, 160, 60}) {
        list->setFixedWidth(width);
        const QString shortened = list->Elided();
        EXPECT_TRUE(shortened.endsWith(U("/second.img")) && shortened.contains(U("  0.06 GB  \u2026")))
            << width << " " << shortened.toStdString();
    }
    list->setFixedWidth(shown);
    EXPECT_EQ(dlg->SelectedDevicePath(), b);
    EXPECT_EQ(dlg->m_wndMap.GetItemText(0).toStdString(), kUnallocated);
    // A text longer than the box: resting the mouse on it shows it whole in the box's balloon.
    const QString whole = dlg->m_cmbDrive->currentText();
    ASSERT_GT(dlg->m_cmbDrive->fontMetrics().horizontalAdvance(whole), dlg->m_cmbDrive->width());
    const QPoint at = dlg->m_cmbDrive->rect().center();
    QHelpEvent help(QEvent::ToolTip, at, dlg->m_cmbDrive->mapToGlobal(at));
    QCoreApplication::sendEvent(dlg->m_cmbDrive, &help);
    EXPECT_EQ(qv::VisibleToolTipTexts(dlg->m_cmbDrive), QStringList{whole});
}

// Loop devices set up and taken away while the window runs, over two files of one name. Only this
// test's own devices are listed: other tests make theirs at the same time.
TEST_F(Dialog, DrivesThatComeAndGoAreFollowedAndToldApart) {
    if (!IsRoot()) GTEST_SKIP() << "loop devices need root";
    TempDir other;
    const std::string fileA = dir.File("stick.img"), fileB = other.File("stick.img");
    MakeImage(fileA, 64 * kMiB);
    MakeImage(fileB, 64 * kMiB);
    const std::string image = Image("fixed.img", 1024 * kMiB);
    MakePartitions(image, {300});

    auto mine = std::make_shared<std::set<std::string>>();
    struct Detacher {
        std::shared_ptr<std::set<std::string>> loops;
        ~Detacher() {
            for (const std::string& l : *loops) RunCommand("losetup -d " + l + " 2>/dev/null");
        }
    } detacher{mine};
    auto attach = [&mine](const std::string& file) {
        const RunResult r = RunCommand("losetup -f --show " + file);
        const std::string loop = r.status == 0 ? r.output.substr(0, r.output.find('\n')) : std::string();
        if (!loop.empty()) mine->insert(loop);
        return loop;
    };
    auto detach = [&mine](const std::string& loop) {
        ASSERT_EQ(RunCommand("losetup -d " + loop).status, 0);
        mine->erase(loop);
    };

    qv::LetterTable::Instance().RegisterImage(image);
    qv::DialogOptions options;
    options.imageFiles = {image};
    options.driveFilter = [mine](const std::string& path) { return mine->count(path) > 0; };
    options.messages = &messages;
    dlg = std::make_unique<qv::CQuorvaneDlg>(options);
    dlg->show();
    QCoreApplication::processEvents();
    ASSERT_EQ(dlg->m_cmbDrive->count(), 1);
    ASSERT_TRUE(dlg->ClickRegion(0));
    const QString info = GetLabel(IDC_PARTITION_INFO);
    auto count = [this] { return dlg->m_cmbDrive->count(); };

    // A drive that comes after the start joins the list; the drive shown and its selection stay.
    const std::string loopA = attach(fileA);
    ASSERT_FALSE(loopA.empty());
    ASSERT_TRUE(RunUntil([&] { return count() == 2; }));
    EXPECT_EQ(dlg->SelectedDevicePath(), image);
    EXPECT_TRUE(dlg->m_wndMap.IsItemSelected(0)) << "the map was read again";
    EXPECT_EQ(GetLabel(IDC_PARTITION_INFO), info);
    const std::string loopB = attach(fileB);
    ASSERT_FALSE(loopB.empty());
    ASSERT_TRUE(RunUntil([&] { return count() == 3; }));
    const int a = dlg->m_arrDeviceIds.indexOf(QString::fromStdString(loopA));
    const int b = dlg->m_arrDeviceIds.indexOf(QString::fromStdString(loopB));
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // One model, told apart by the device path beside it.
    EXPECT_EQ(dlg->m_cmbDrive->itemText(a),
              U("ループデバイス (stick.img)  0.06 GB  ") + QString::fromStdString(loopA));
    EXPECT_EQ(dlg->m_cmbDrive->itemText(b),
              U("ループデバイス (stick.img)  0.06 GB  ") + QString::fromStdString(loopB));
    EXPECT_EQ(dlg->m_cmbDrive->itemData(b, Qt::ToolTipRole).toString(), dlg->m_cmbDrive->itemText(b));

    // The drive shown goes away: the list shows the first drive, and its map.
    ChooseDrive(b);
    ASSERT_EQ(dlg->SelectedDevicePath(), loopB);
    detach(loopB);
    ASSERT_TRUE(RunUntil([&] { return count() == 2; }));
    EXPECT_EQ(dlg->m_cmbDrive->currentIndex(), 0);
    EXPECT_EQ(dlg->SelectedDevicePath(), loopA);
    ASSERT_EQ(dlg->Regions().size(), 1u);
    EXPECT_TRUE(dlg->Regions()[0].unallocated) << "the map is the empty loop device's";

    // "Refresh" reads the list as well, without waiting for the device's event.
    detach(loopA);
    dlg->m_btnRefresh->click();
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(dlg->SelectedDevicePath(), image);
    EXPECT_EQ(dlg->Regions().size(), 2u);
}

// A drive the desktop has mounted: the window asks to unmount it, then shows it free to change; a
// process working in it is named and keeps it mounted.
TEST_F(Dialog, MountedVolumesAreOfferedForUnmounting) {
    if (!IsRoot()) GTEST_SKIP() << "loop devices and mounts need root";
    const std::string image = Image("stick.img", 512 * kMiB);
    MakePartitions(image, {300});
    const RunResult attached = RunCommand("losetup -f --show " + image);
    ASSERT_EQ(attached.status, 0);
    const std::string loop = attached.output.substr(0, attached.output.find('\n'));
    const std::string where = dir.File("stick");
    std::filesystem::create_directory(where);
    pid_t holder = -1;
    struct Cleanup {
        const std::string &loop, &where;
        pid_t& holder;
        ~Cleanup() {
            if (holder > 0) {
                kill(holder, SIGKILL);
                waitpid(holder, nullptr, 0);
            }
            umount2(where.c_str(), 0);
            RunCommand("partx -d " + loop + "; losetup -d " + loop);
        }
    } cleanup{loop, where, holder};
    ASSERT_EQ(RunCommand("partx -u " + loop + " && mkfs.ext4 -q -F " + loop + "p1 && mount -o ro " + loop +
                         "p1 " + where)
                  .status,
              0);
    const auto mounted = [&] { return RunCommand("mountpoint -q " + where).status == 0; };
    // The drive shown first is offered at start-up, once the window is up, naming the volume and
    // where it is mounted; no keeps it mounted, and nothing is offered on it.
    messages.answers = {false};
    Open({image, Image("other.img", 64 * kMiB)});
    ASSERT_TRUE(RunUntil([&] { return !messages.asked.empty(); }));
    ASSERT_EQ(messages.asked.size(), 1u);
    EXPECT_NE(messages.asked[0].find(loop + "p1"), std::string::npos) << messages.asked[0];
    EXPECT_NE(messages.asked[0].find(where), std::string::npos) << messages.asked[0];
    EXPECT_TRUE(mounted());
    ASSERT_FALSE(dlg->m_btnInitDrive->isEnabled());
    // Asked once: Refresh does not ask again until another drive was shown.
    dlg->m_btnRefresh->click();
    EXPECT_EQ(messages.asked.size(), 1u) << "asked again";

    // A process working in the volume: named, and the volume stays mounted.
    holder = fork();
    if (holder == 0) {
        if (chdir(where.c_str()) == 0) execlp("sleep", "sleep", "600", nullptr);
        _exit(1);
    }
    ASSERT_TRUE(RunUntil([&] {
        return RunCommand("readlink /proc/" + std::to_string(holder) + "/cwd").output == where + "\n";
    }));
    messages.Clear();
    messages.answers = {true};
    ChooseDrive(1);
    EXPECT_TRUE(messages.asked.empty());
    ChooseDrive(0);
    ASSERT_EQ(messages.asked.size(), 1u);
    ASSERT_FALSE(messages.Texts().empty());
    EXPECT_NE(messages.Texts().back().find(std::to_string(holder) + " (sleep)"), std::string::npos)
        << messages.Texts().back();
    EXPECT_TRUE(mounted());

    // Let go, and asked again after another look at the drive: unmounted, the drive is offered.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    holder = -1;
    messages.Clear();
    messages.answers = {true};
    ChooseDrive(1);
    EXPECT_TRUE(messages.asked.empty());
    ChooseDrive(0);
    ASSERT_EQ(messages.asked.size(), 1u);
    EXPECT_TRUE(messages.shown.empty()) << messages.Texts()[0];
    EXPECT_FALSE(mounted());
    EXPECT_TRUE(dlg->m_btnInitDrive->isEnabled());
    EXPECT_EQ(Status(), QString());
}

// A volume of the shown drive unmounted, then mounted again, outside the window: the commands
// follow without Refresh.
TEST_F(Dialog, MountsMadeOutsideTheWindowAreFollowed) {
    if (!IsRoot()) GTEST_SKIP() << "loop devices and mounts need root";
    const std::string image = Image("outside.img", 256 * kMiB);
    MakePartitions(image, {100});
    const RunResult attached = RunCommand("losetup -f --show " + image);
    ASSERT_EQ(attached.status, 0);
    const std::string loop = attached.output.substr(0, attached.output.find('\n'));
    const std::string where = dir.File("outside");
    std::filesystem::create_directory(where);
    struct Cleanup {
        const std::string &loop, &where;
        ~Cleanup() {
            umount2(where.c_str(), 0);
            RunCommand("partx -d " + loop + "; losetup -d " + loop);
        }
    } cleanup{loop, where};
    const std::string mount = "mount -o ro " + loop + "p1 " + where;
    ASSERT_EQ(RunCommand("partx -u " + loop + " && mkfs.ext4 -q -F " + loop + "p1 && " + mount).status, 0);
    messages.answers = {false};
    Open({image});
    ASSERT_TRUE(RunUntil([&] { return !messages.asked.empty(); }));
    ASSERT_FALSE(dlg->m_btnInitDrive->isEnabled());
    ASSERT_TRUE(dlg->ClickRegion(0));
    EXPECT_FALSE(dlg->m_btnDelete->isEnabled());

    ASSERT_EQ(RunCommand("umount " + where).status, 0);
    EXPECT_TRUE(RunUntil([&] { return dlg->m_btnInitDrive->isEnabled(); }));
    EXPECT_TRUE(dlg->m_btnDelete->isEnabled()) << "the selected partition's commands too";
    EXPECT_TRUE(dlg->m_wndMap.IsItemSelected(0));
    ASSERT_EQ(RunCommand(mount).status, 0);
    EXPECT_TRUE(RunUntil([&] { return !dlg->m_btnInitDrive->isEnabled(); }));
    EXPECT_FALSE(dlg->m_btnDelete->isEnabled());
    EXPECT_EQ(messages.asked.size(), 1u) << "a mount made outside is not offered for unmounting again";
}

// The drive shown goes away (a stick pulled, a loop device detached): the window shows the next
// drive and asks nothing about it, even when the desktop has mounted it. Only a drive the user
// picks is offered for unmounting.
TEST_F(Dialog, TheShownDriveGoingAsksAboutNoOtherDrive) {
    if (!IsRoot()) GTEST_SKIP() << "loop devices and mounts need root";
    const std::string mountedFile = Image("mounted.img", 128 * kMiB), goneFile = Image("gone.img", 64 * kMiB);
    MakePartitions(mountedFile, {60});
    const std::string where = dir.File("mnt");
    std::filesystem::create_directory(where);
    auto mine = std::make_shared<std::set<std::string>>();
    struct Cleanup {
        std::shared_ptr<std::set<std::string>> loops;
        std::string where;
        ~Cleanup() {
            umount2(where.c_str(), 0);
            for (const std::string& l : *loops)
                RunCommand("partx -d " + l + " 2>/dev/null; losetup -d " + l + " 2>/dev/null");
        }
    } cleanup{mine, where};
    const auto attach = [&](const std::string& file) {
        const RunResult r = RunCommand("losetup -f --show " + file);
        const std::string loop = r.status == 0 ? r.output.substr(0, r.output.find('\n')) : std::string();
        if (!loop.empty()) mine->insert(loop);
        return loop;
    };
    const std::string mountedLoop = attach(mountedFile);
    ASSERT_FALSE(mountedLoop.empty());
    ASSERT_EQ(RunCommand("partx -u " + mountedLoop + " && mkfs.ext4 -q -F " + mountedLoop +
                         "p1 && mount -o ro " + mountedLoop + "p1 " + where)
                  .status,
              0);
    const std::string goneLoop = attach(goneFile);
    ASSERT_FALSE(goneLoop.empty());

    qv::DialogOptions options;
    options.driveFilter = [mine](const std::string& path) { return mine->count(path) > 0; };
    options.messages = &messages;
    messages.answers = {false, false, false};
    dlg = std::make_unique<qv::CQuorvaneDlg>(options);
    dlg->show();
    QCoreApplication::processEvents();
    ASSERT_EQ(dlg->m_cmbDrive->count(), 2);
    ChooseDrive(dlg->m_arrDeviceIds.indexOf(QString::fromStdString(goneLoop)));
    ASSERT_EQ(dlg->SelectedDevicePath(), goneLoop);
    messages.Clear();
    messages.answers = {true};  // an answer of yes would unmount a volume the user never chose

    ASSERT_EQ(RunCommand("losetup -d " + goneLoop).status, 0);
    mine->erase(goneLoop);
    ASSERT_TRUE(RunUntil([&] { return dlg->m_cmbDrive->count() == 1; }));
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(dlg->SelectedDevicePath(), mountedLoop);
    EXPECT_TRUE(messages.asked.empty()) << messages.asked[0];
    EXPECT_EQ(RunCommand("mountpoint -q " + where).status, 0);
    EXPECT_FALSE(dlg->m_btnInitDrive->isEnabled()) << "the mounted drive is shown as mounted";
}

TEST(DialogMachine, ADriveWithAMountedFileSystemOffersNoCommand) {
    // The disk that holds "/" has mounted file systems; the window may look at it, never offer to
    // change it. Only read here: no command is pressed.
    qv::LetterTable& letters = qv::LetterTable::Instance();
    letters.SetMachineDisks(std::nullopt);
    const auto root = letters.Lookup('C');
    if (!root) GTEST_SKIP() << "no volume holds / on a disk of this machine";
    qv::CScriptedMessages messages;
    qv::DialogOptions options;
    options.messages = &messages;
    qv::CQuorvaneDlg dlg(options);
    dlg.show();
    const int index = dlg.m_arrDeviceIds.indexOf(QString::fromStdString(root->where.drivePath));
    if (index < 0) GTEST_SKIP() << "the disk of / is not in the drive list";
    dlg.m_cmbDrive->setCurrentIndex(index);
    dlg.RefreshDriveMap();
    EXPECT_FALSE(dlg.m_btnInitDrive->isEnabled());
    // Where the machine lets us read the disk, the status line says why nothing is offered.
    if (dlg.Regions().size() > 1 || dlg.Regions()[0].kind != qv::RegionKind::Error) {
        const QWidget* line = qv::GetDlgItem(&dlg, IDC_STATUS);
        EXPECT_EQ(static_cast<const QLabel*>(line)->text(),
                  U("このドライブのファイルシステムがマウントされています"));
        EXPECT_TRUE(line->toolTip().contains(U("のファイルシステムがマウントされているため")))
            << line->toolTip().toStdString();
    }
    for (int i = 0; i < dlg.m_wndMap.GetItemCount(); ++i) {
        if (!dlg.ClickRegion(i)) continue;
        EXPECT_FALSE(dlg.m_btnStart->isEnabled()) << i;
        EXPECT_FALSE(dlg.m_btnDelete->isEnabled()) << i;
    }
}

TEST(SingleInstance, TheLockIsTheMachinesForRootAndTheUsersOtherwise) {
    TempDir dir;
    const std::string runtime = dir.File("run");
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    struct Case {
        uid_t euid;
        const char* runtime;
        std::string expect;
    };
    const Case cases[] = {
        {0, runtime.c_str(), "/run/quorvane.lock"},  // pkexec's root, sudo's with the user's folder
        {0, nullptr, "/run/quorvane.lock"},
        {1000, runtime.c_str(), runtime + "/quorvane.lock"},
        {1000, nullptr, "/run/lock/quorvane-1000.lock"},
        {1000, "/nonexistent/run", "/run/lock/quorvane-1000.lock"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qv::SingleInstanceLockPath(c.euid, c.runtime), c.expect)
            << c.euid << " " << (c.runtime ? c.runtime : "");
    // A lock file that is a link is never followed: the copy runs unmarked instead.
    const std::string link = dir.File("link.lock");
    ASSERT_EQ(symlink(dir.File("target").c_str(), link.c_str()), 0);
    EXPECT_EQ(qv::AcquireSingleInstanceLock(link), -2);
    EXPECT_FALSE(std::filesystem::exists(dir.File("target")));
}

// Two copies of the window with different runtime folders, as pkexec and a terminal give them:
// the second ends at once while the first runs; a screenshot is taken all the same; once the first
// has ended, a new copy starts. The machine's lock lives in /run, so the copies run in a mount
// namespace of their own with a fresh /run, where they cannot meet a copy anyone else runs.
TEST(SingleInstance, OneCopyPerMachineWhateverItsRuntimeFolder) {
    if (!IsRoot()) GTEST_SKIP() << "the machine's lock is root's";
    TempDir dir;
    const std::string image = dir.File("one.img");
    MakeImage(image, 64 * kMiB);
    const std::string script = dir.File("copies.sh");
    {
        std::ofstream out(script);
        out << R"(set -u
prog=$1 image=$2 shot=$3 a=$4 b=$5
mkdir -p "$a" "$b" && chmod 0700 "$a" "$b"
mount -t tmpfs -o mode=0755 qvtest /run || { echo "no private /run"; exit 90; }
export QT_QPA_PLATFORM=offscreen
holds() { awk -v p="$1" '$2 == "FLOCK" && $5 == p { found = 1 } END { exit !found }' /proc/locks; }
wait_lock() { for i in $(seq 600); do holds "$1" && return 0; sleep 0.1; done; return 1; }
XDG_RUNTIME_DIR=$a "$prog" --images-only "$image" & first=$!
wait_lock $first && echo "first holds"
XDG_RUNTIME_DIR=$b timeout 30 "$prog" --images-only "$image"; echo "second $?"
kill -0 $first && echo "first runs"
XDG_RUNTIME_DIR=$b timeout 120 "$prog" --images-only --screenshot "$shot" "$image"; echo "screenshot $?"
kill $first; wait $first
XDG_RUNTIME_DIR=$b "$prog" --images-only "$image" & third=$!
wait_lock $third && echo "third holds"
kill $third; wait $third
)";
    }
    const std::string picture = dir.File("shot.png");
    const RunResult r =
        RunCommand("unshare --mount --propagation private sh " + script + " " + QUORVANE_PROGRAM + " " +
                   image + " " + picture + " " + dir.File("a") + " " + dir.File("b"));
    if (r.output.find("no private /run") != std::string::npos) GTEST_SKIP() << r.output;
    EXPECT_NE(r.output.find("first holds\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("second 0\n"), std::string::npos) << "the second copy did not end at once\n"
                                                              << r.output;
    EXPECT_NE(r.output.find("first runs\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("screenshot 0\n"), std::string::npos) << r.output;
    EXPECT_TRUE(std::filesystem::exists(picture)) << "the lock kept the screenshot out\n" << r.output;
    EXPECT_NE(r.output.find("third holds\n"), std::string::npos)
        << "starting after the first copy ended must work\n"
        << r.output;
}

}  // namespace
