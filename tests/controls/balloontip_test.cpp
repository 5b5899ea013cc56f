// Balloon tips over a dialog's controls, found by control id.
#include "controls/balloontip.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHelpEvent>
#include <QPushButton>

#include "tests/qstring_printer.h"

using namespace qv;

namespace {

struct TipFixture : ::testing::Test {
    QWidget dialog;
    QPushButton* start = nullptr;
    QPushButton* other = nullptr;
    std::vector<QString> failures;
    void SetUp() override {
        dialog.resize(300, 200);
        start = new QPushButton(QStringLiteral("開始"), &dialog);
        start->setGeometry(10, 10, 80, 24);
        SetDlgCtrlID(start, 1002);
        other = new QPushButton(QStringLiteral("初期化"), &dialog);
        other->setGeometry(10, 50, 80, 24);
        SetDlgCtrlID(other, 1018);
        SetToolTipFailureReporter([this](const QString& text, const QString& caption) {
            failures.push_back(caption + QLatin1Char('|') + text);
        });
    }
    // Clears the reporter, whose lambda captures this fixture, so that a later report cannot write
    // into a destroyed fixture.
    void TearDown() override { SetToolTipFailureReporter({}); }

    // Asks the control for its tip, as a rest of the mouse would, and returns the visible tips' texts.
    QStringList Hover(QWidget* control) {
        // (5, 5) lies inside either button's 80x24 geometry, so the help event lands on the
        // control itself.
        const QPoint local(5, 5);
        QHelpEvent e(QEvent::ToolTip, local, control->mapToGlobal(local));
        QCoreApplication::sendEvent(control, &e);
        QStringList shown;
        // Tips are looked for among all visible top-level tool-tip windows; only those carrying
        // the qvTipText property are counted, so other tool-tip windows do not enter the result.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->windowType() == Qt::ToolTip && w->property("qvTipText").isValid())
                shown << w->property("qvTipText").toString();
        return shown;
    }
};

TEST_F(TipFixture, ControlsAreFoundById) {
    EXPECT_EQ(GetDlgItem(&dialog, 1002), start);
    EXPECT_EQ(GetDlgItem(&dialog, 1018), other);
    EXPECT_EQ(GetDlgItem(&dialog, 1), nullptr);
    EXPECT_EQ(GetDlgCtrlID(start), 1002);
}

// The dialog's control 1002 exists but no tip was added, so the removal count is 0 and hovering
// shows nothing.
TEST_F(TipFixture, RemoveBeforeAnyRememberedTipIsHarmless) {
    EXPECT_EQ(RemoveControlToolTip(&dialog, 1002), 0);
    EXPECT_TRUE(Hover(start).isEmpty());
}

TEST_F(TipFixture, ReplacedRememberedTipShowsOnlyTheNewText) {
    EXPECT_TRUE(AddControlToolTip(
        &dialog, QStringLiteral("ドライブのパーティション構成が崩壊したときのみ行ってください"), 1018, true,
        false));
    // Removing before adding leaves control 1002 with no earlier tip, so the hover below can show
    // exactly one text.
    RemoveControlToolTip(&dialog, 1002);
    EXPECT_TRUE(AddControlToolTip(&dialog, QStringLiteral("フォーマットを開始します"), 1002, true, true));
    EXPECT_EQ(ControlToolTipTexts(start), QStringList{QStringLiteral("フォーマットを開始します")});
    EXPECT_EQ(Hover(start), QStringList{QStringLiteral("フォーマットを開始します")});

    // A return of 1 means the old tip was removed, so the next add replaces it rather than adding
    // a second text.
    EXPECT_EQ(RemoveControlToolTip(&dialog, 1002), 1);
    EXPECT_TRUE(
        AddControlToolTip(&dialog, QStringLiteral("テータ領域の初期化を中止します"), 1002, true, true));
    EXPECT_EQ(ControlToolTipTexts(start), QStringList{QStringLiteral("テータ領域の初期化を中止します")});
    EXPECT_EQ(Hover(start), QStringList{QStringLiteral("テータ領域の初期化を中止します")});
    // The other control keeps its unremembered tip.
    EXPECT_EQ(ControlToolTipTexts(other).size(), 1);
    EXPECT_TRUE(failures.empty());
}

// Two identical calls give two tip texts rather than one, so adding does not merge duplicates.
TEST_F(TipFixture, RepeatedCallsGiveSeveralTipWindows) {
    AddControlToolTip(&dialog, QStringLiteral("領域をクリックして選択してください"), 1018, true, false);
    AddControlToolTip(&dialog, QStringLiteral("領域をクリックして選択してください"), 1018, true, false);
    EXPECT_EQ(ControlToolTipTexts(other).size(), 2);
    // Removing works only on the remembered window, which holds no tool of this control.
    EXPECT_EQ(RemoveControlToolTip(&dialog, 1018), 0);
    EXPECT_EQ(ControlToolTipTexts(other).size(), 2);
}

TEST_F(TipFixture, AmpersandIsShownAsTyped) {
    AddControlToolTip(&dialog, QStringLiteral("Save & quit"), 1018, false, false);
    EXPECT_EQ(ControlToolTipTexts(other), QStringList{QStringLiteral("Save & quit")});
}

TEST_F(TipFixture, TipsShowWhileTheDialogIsInactive) {
    AddControlToolTip(&dialog, QStringLiteral("x"), 1018, true, false);
    // The dialog is never shown or activated here; the attribute is what lets its tips appear
    // while it is inactive.
    EXPECT_TRUE(dialog.testAttribute(Qt::WA_AlwaysShowToolTips));
}

TEST_F(TipFixture, UnknownControlIsReported) {
    EXPECT_FALSE(AddControlToolTip(&dialog, QStringLiteral("x"), 4242, true, false));
    ASSERT_EQ(failures.size(), 1u);
    // The entry is the caption and text joined by '|', as the reporter lambda in SetUp builds it.
    EXPECT_EQ(failures[0], QStringLiteral("Error|Couldn't create the ToolTip control."));
}

TEST_F(TipFixture, TipWindowsDieWithTheDialog) {
    // Deleting dlg also deletes its child button b; the test runs without a crash only if nothing
    // afterwards still refers to them.
    auto* dlg = new QWidget;
    auto* b = new QPushButton(dlg);
    SetDlgCtrlID(b, 7);
    AddControlToolTip(dlg, QStringLiteral("x"), 7, true, true);
    delete dlg;
    // The remembered window went with its owner.
    EXPECT_EQ(RemoveControlToolTip(&dialog, 7), 0);
}

}  // namespace
