// The main window in both of its languages: captions, tooltips, the status line's refusal, message
// boxes with Qt's own buttons, and every fixed caption within the rectangle the layout gives it.
// The language is selected through the API here, and once chosen by the real environment of a
// child process.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFont>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTimer>
#include <filesystem>

#include "controls/balloontip.h"
#include "controls/gdi.h"
#include "controls/qtr.h"
#include "engine/dialogstate.h"
#include "engine/letters.h"
#include "tests/engine/testutil.h"
#include "tests/qstring_printer.h"
#include "ui/quorvanedlg.h"

using namespace qvtest;
namespace dev = qv::dev;

namespace {

constexpr uint64_t kMiB = 1048576;

QString U(const char* s) {
    return QString::fromUtf8(s);
}

// What the window shows in one language.
struct LanguageCase {
    const char* select;  // as SelectLanguage takes it
    const char* refresh;
    const char* start;
    const char* quickFormat;
    const char* driveTip;
    const char* refusal;       // the status line beside a free region that takes no partition
    const char* refusalStart;  // the start of its tip
    const char* deleteQuestion;
    const char* partitionLine;  // what the question says goes
    const char* notLast;
    const char* cancelButton;  // Qt's own text on a message box
};

const LanguageCase kJapanese = {
    "ja_JP.UTF-8",
    "情報の更新",
    "開始",
    "クイックフォーマット",
    "フォーマットする物理ドライブを選択してください",
    "この領域に使えるパーティションテーブルの項目がありません",
    "この空き領域にはパーティションを作成できません: ",
    "パーティションを削除するとパーティション上のデータがすべて失われます。続行しますか?",
    "パーティション: ",
    "最後尾のパーティションから削除してください",
    "キャンセル",
};
const LanguageCase kEnglish = {
    "en_US.UTF-8",
    "Refresh",
    "Start",
    "Quick format",
    "Choose the drive to format",
    "The partition table has no entry for this space",
    "This free region cannot take a partition: ",
    "Deleting the partition erases all the data on it. Continue?",
    "Partition: ",
    "Delete the last partition first",
    "Cancel",
};

// Runs fn once the message box that the next call opens is on the screen, then closes it with
// Cancel; the call returns after that.
void OnNextMessageBox(const std::function<void(QMessageBox*)>& fn) {
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, fn] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        timer->stop();
        timer->deleteLater();
        fn(box);
        box->button(QMessageBox::Cancel) ? box->button(QMessageBox::Cancel)->click() : box->reject();
    });
    timer->start();
}

// The fixed captions of the window whose text is wider than the rectangle the layout gives them.
std::vector<std::string> Overflowing(const QWidget* dlg) {
    std::vector<std::string> out;
    auto report = [&out](const QWidget* w, const QString& text, int need, int have) {
        if (need > have)
            out.push_back(text.toStdString() + " needs " + std::to_string(need) + " px, has " +
                          std::to_string(have) + " (" + w->metaObject()->className() + ")");
    };
    for (const QLabel* l : dlg->findChildren<const QLabel*>(Qt::FindDirectChildrenOnly)) {
        // Only the fixed captions: the status line and the partition information change with the drive.
        if (l->text().isEmpty() || qv::GetDlgCtrlID(l) != 0) continue;
        report(l, l->text(), l->fontMetrics().horizontalAdvance(l->text()), l->contentsRect().width());
    }
    for (const QPushButton* b : dlg->findChildren<const QPushButton*>(Qt::FindDirectChildrenOnly)) {
        QString text = b->text();
        text.remove(QLatin1Char('&'));
        // The label is drawn inside the button's contents rectangle and cut at its edges.
        QStyleOptionButton option;
        option.initFrom(b);
        const QRect contents = b->style()->subElementRect(QStyle::SE_PushButtonContents, &option, b);
        report(b, b->text(), b->fontMetrics().horizontalAdvance(text), contents.width());
    }
    for (const QCheckBox* c : dlg->findChildren<const QCheckBox*>(Qt::FindDirectChildrenOnly))
        report(c, c->text(), c->sizeHint().width(), c->width());
    return out;
}

class Language : public ::testing::Test {
  protected:
    void SetUp() override { qv::LetterTable::Instance().SetMachineDisks(std::vector<std::string>{}); }
    void TearDown() override {
        dlg.reset();
        qv::LetterTable::Instance().SetMachineDisks(std::nullopt);
        qv::text::SelectLanguage("ja_JP.UTF-8");
        qv::InstallQtTranslations();
    }

    void Select(const LanguageCase& c) {
        qv::text::SelectLanguage(c.select);
        ASSERT_TRUE(qv::InstallQtTranslations());
    }

    // A drive with a gap between its second and third partitions, where the slot code would put a
    // new partition elsewhere: the window refuses that region and says why.
    void OpenGapDrive() {
        image = dir.File("gap.img");
        MakeImage(image, 2048 * kMiB);
        const RunResult r = RunCommand(
            "printf 'start=2048, size=614400, type=c\\nstart=616448, size=614400, type=c\\n"
            "start=1845248, size=614400, type=c\\n' | sfdisk -q --no-reread --no-tell-kernel " +
            image);
        ASSERT_EQ(r.status, 0) << r.output;
        qv::LetterTable::Instance().RegisterImage(image);
        qv::DialogOptions options;
        options.imageFiles = {image};
        options.machineDisks = false;
        options.messages = &messages;
        dlg = std::make_unique<qv::CQuorvaneDlg>(options);
        dlg->show();
        QCoreApplication::processEvents();
        ASSERT_EQ(dlg->m_wndMap.GetItemCount(), 5);
    }

    QString Status() const { return static_cast<QLabel*>(qv::GetDlgItem(dlg.get(), IDC_STATUS))->text(); }

    TempDir dir;
    std::string image;
    qv::CScriptedMessages messages;
    std::unique_ptr<qv::CQuorvaneDlg> dlg;
};

TEST_F(Language, WindowTextsInJapaneseAndEnglish) {
    for (const LanguageCase* c : {&kJapanese, &kEnglish}) {
        SCOPED_TRACE(c->select);
        Select(*c);
        OpenGapDrive();
        // Captions and a tooltip.
        EXPECT_EQ(dlg->m_btnRefresh->text(), U(c->refresh));
        EXPECT_EQ(dlg->m_btnStart->text(), U(c->start));
        EXPECT_EQ(dlg->m_chkQuickFormat->text(), U(c->quickFormat));
        EXPECT_EQ(qv::ControlToolTipTexts(dlg->m_cmbDrive), QStringList{U(c->driveTip)});
        // A short refusal on the status line; in its tip, the whole reason with the engine's own.
        ASSERT_TRUE(dlg->ClickRegion(2));
        EXPECT_EQ(Status(), U(c->refusal));
        const QString tip = qv::GetDlgItem(dlg.get(), IDC_STATUS)->toolTip();
        EXPECT_TRUE(tip.startsWith(U(c->refusalStart))) << tip.toStdString();
        EXPECT_GT(tip.size(), U(c->refusalStart).size());
        // A message box, before anything is asked, then a question that names what goes.
        ASSERT_TRUE(dlg->ClickRegion(0));
        messages.answers = {true};
        dlg->m_btnDelete->click();
        EXPECT_TRUE(messages.asked.empty());
        EXPECT_EQ(messages.Texts(), std::vector<std::string>{c->notLast});
        messages.Clear();
        ASSERT_TRUE(dlg->ClickRegion(qv::DeletableRegion(dlg->Regions())));
        messages.answers = {false};
        dlg->m_btnDelete->click();
        ASSERT_EQ(messages.asked.size(), 1u);
        EXPECT_EQ(messages.asked[0].rfind(c->deleteQuestion, 0), 0u) << messages.asked[0];
        EXPECT_NE(messages.asked[0].find(c->partitionLine), std::string::npos) << messages.asked[0];
        messages.Clear();
        dlg.reset();
    }
}

TEST_F(Language, MessageBoxesCarryQtsOwnButtonsInTheSameLanguage) {
    for (const LanguageCase* c : {&kJapanese, &kEnglish}) {
        SCOPED_TRACE(c->select);
        Select(*c);
        qv::CBoxMessages boxes(nullptr);
        QString text, ok, cancel;
        OnNextMessageBox([&](QMessageBox* box) {
            text = box->text();
            ok = box->button(QMessageBox::Ok)->text();
            cancel = box->button(QMessageBox::Cancel)->text();
        });
        EXPECT_FALSE(
            boxes.AskOkCancel(qv::Tr("Deleting the partition erases all the data on it. Continue?")));
        EXPECT_EQ(text, U(c->deleteQuestion));
        EXPECT_EQ(ok, QStringLiteral("OK"));
        EXPECT_EQ(cancel, U(c->cancelButton));
    }
}

TEST_F(Language, EveryFixedCaptionFitsItsRectangle) {
    for (const LanguageCase* c : {&kJapanese, &kEnglish}) {
        SCOPED_TRACE(c->select);
        Select(*c);
        OpenGapDrive();
        EXPECT_EQ(Overflowing(dlg.get()), std::vector<std::string>{});
        // The steps of Start and Stop on the status line fit it.
        auto* status = static_cast<QLabel*>(qv::GetDlgItem(dlg.get(), IDC_STATUS));
        for (const char* step : {"Creating the partition", "Formatting", "Stopping clearing the data area"})
            EXPECT_LE(status->fontMetrics().horizontalAdvance(qv::QTr(step)), status->contentsRect().width())
                << qv::Tr(step);
        // A refusal's detail is the line's tip; a region that takes a partition leaves neither.
        ASSERT_TRUE(dlg->ClickRegion(2));
        EXPECT_FALSE(status->toolTip().isEmpty());
        ASSERT_TRUE(dlg->ClickRegion(4));
        EXPECT_EQ(status->text(), QString());
        EXPECT_EQ(status->toolTip(), QString());
        dlg.reset();
    }
}

// Every reason the status line gives, in both languages, fits the two lines it is drawn in, as the
// font measures it; the reason shown for the gap drive is drawn there whole.
TEST_F(Language, EveryReasonFitsTheStatusLine) {
    using qv::CreateRefusal;
    using qv::DialogReason;
    const std::pair<DialogReason, CreateRefusal> reasons[] = {
        {DialogReason::NoMedium, CreateRefusal::None},
        {DialogReason::CannotOpen, CreateRefusal::None},
        {DialogReason::LayoutUnreadable, CreateRefusal::None},
        {DialogReason::Mounted, CreateRefusal::None},
        {DialogReason::GptDrive, CreateRefusal::None},
        {DialogReason::Misread, CreateRefusal::None},
        {DialogReason::OtherType, CreateRefusal::None},
        {DialogReason::Fat16, CreateRefusal::None},
        {DialogReason::SystemDrive, CreateRefusal::None},
        {DialogReason::NotCreatable, CreateRefusal::GptDrive},
        {DialogReason::NotCreatable, CreateRefusal::NoTable},
        {DialogReason::NotCreatable, CreateRefusal::BeyondMbr},
        {DialogReason::NotCreatable, CreateRefusal::NoPlace},
        {DialogReason::NotCreatable, CreateRefusal::PrimariesFull},
        {DialogReason::NotCreatable, CreateRefusal::HidesPartition},
        {DialogReason::NotCreatable, CreateRefusal::TooSmall},
        {DialogReason::NotCreatable, CreateRefusal::TableRefused},
    };
    for (const LanguageCase* c : {&kJapanese, &kEnglish}) {
        SCOPED_TRACE(c->select);
        Select(*c);
        OpenGapDrive();
        auto* status = static_cast<QLabel*>(qv::GetDlgItem(dlg.get(), IDC_STATUS));
        const QRect room = status->contentsRect();
        // The line sits inside the group, clear of the Start button and the progress bar.
        const QRect line = status->geometry();
        EXPECT_TRUE(dlg->m_grpFormat->geometry().contains(line));
        EXPECT_FALSE(line.intersects(dlg->m_btnStart->geometry()));
        EXPECT_FALSE(line.intersects(dlg->m_pProgress->geometry()));
        for (auto [reason, refusal] : reasons) {
            const QString text = QString::fromStdString(qv::ReasonText(reason, refusal));
            ASSERT_FALSE(text.isEmpty());
            const QRect need = status->fontMetrics().boundingRect(
                QRect(0, 0, room.width(), 10000), Qt::TextWordWrap | status->alignment(), text);
            EXPECT_LE(need.width(), room.width()) << text.toStdString();
            EXPECT_LE(need.height(), room.height()) << text.toStdString();
        }
        ASSERT_TRUE(dlg->ClickRegion(2));
        EXPECT_EQ(status->text(),
                  QString::fromStdString(qv::ReasonText(DialogReason::NotCreatable, CreateRefusal::NoPlace)));
        dlg.reset();
    }
}

// The child's half of the next test: the window as the environment of this process chooses it.
// QV_LANGUAGE_CHILD names the language expected; without it the test is not being run as a child.
TEST(LanguageChild, WindowSpeaksTheLanguageOfItsEnvironment) {
    const char* expect = std::getenv("QV_LANGUAGE_CHILD");
    if (!expect) GTEST_SKIP() << "runs as the child of LanguageFromEnvironment only";
    const LanguageCase& c = std::string(expect) == "ja" ? kJapanese : kEnglish;
    EXPECT_EQ(qv::text::CurrentLanguage(), std::string(expect) == "ja" ? "ja" : "");
    qv::LetterTable::Instance().SetMachineDisks(std::vector<std::string>{});
    qv::CScriptedMessages messages;
    qv::DialogOptions options;
    options.machineDisks = false;
    options.messages = &messages;
    qv::CQuorvaneDlg dlg(options);
    dlg.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(dlg.m_btnRefresh->text(), U(c.refresh));
    EXPECT_EQ(qv::ControlToolTipTexts(dlg.m_cmbDrive), QStringList{U(c.driveTip)});
    qv::CBoxMessages boxes(nullptr);
    QString cancel;
    OnNextMessageBox([&](QMessageBox* box) { cancel = box->button(QMessageBox::Cancel)->text(); });
    boxes.AskOkCancel("?");
    EXPECT_EQ(cancel, U(c.cancelButton));
}

TEST(LanguageFromEnvironment, ChildProcessesFollowTheirEnvironment) {
    struct Case {
        const char* environment;
        const char* expect;
    };
    const Case cases[] = {
        {"", "en"},  // nothing set
        {"LANG=C.UTF-8", "en"},
        {"LANG=ja_JP.UTF-8", "ja"},
        {"LANG=en_US.UTF-8", "en"},
        {"LANG=fr_FR.UTF-8", "en"},
        {"LC_ALL=ja_JP.UTF-8 LANG=en_US.UTF-8", "ja"},
        {"LANGUAGE=en LANG=C.UTF-8", "en"},
        {"LANGUAGE=ja", "en"},
        {"LANGUAGE=ja LANG=C.UTF-8", "ja"},
    };
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (const Case& c : cases) {
        const std::string command = std::string("env -u LANGUAGE -u LC_ALL -u LC_MESSAGES -u LANG ") +
                                    c.environment + " QV_LANGUAGE_CHILD=" + c.expect +
                                    " QT_QPA_PLATFORM=offscreen " + self +
                                    " --gtest_filter=LanguageChild.* --gtest_brief=1";
        const RunResult r = RunCommand(command);
        EXPECT_EQ(r.status, 0) << c.environment << "\n" << r.output;
        EXPECT_EQ(r.output.find("SKIPPED"), std::string::npos) << c.environment << "\n" << r.output;
    }
}

}  // namespace
