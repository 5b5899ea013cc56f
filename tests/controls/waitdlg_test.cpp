// The wait box: its template, no way to close it, and painted before Create returns.
#include "controls/waitdlg.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>
#include <algorithm>

#include "tests/qstring_printer.h"

using namespace qv;

namespace {

TEST(WaitDlg, ShowsPaintedAndCannotBeClosed) {
    CWaitDlg box;
    EXPECT_FALSE(box.Create(131));
    EXPECT_FALSE(box.isVisible());
    ASSERT_TRUE(box.Create());
    EXPECT_TRUE(box.isVisible());
    // Painted before Create returned: nothing else runs before the slow operation.
    EXPECT_TRUE(box.HasPainted());
    EXPECT_EQ(box.windowTitle(), QStringLiteral("しばしお待ちください・・・"));
    EXPECT_EQ(box.TextLabel()->text(), QStringLiteral("更新中です"));
    EXPECT_TRUE(box.TextLabel()->alignment() & Qt::AlignHCenter);
    EXPECT_EQ(box.font().weight(), QFont::Bold);
    EXPECT_EQ(box.font().pointSize(), 9);
    EXPECT_FALSE(box.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(box.windowFlags() & Qt::WindowSystemMenuHint);
    EXPECT_FALSE(box.isModal());
    box.close();
    EXPECT_TRUE(box.isVisible());
    box.reject();
    EXPECT_TRUE(box.isVisible());
    box.DestroyWindow();
    EXPECT_FALSE(box.isVisible());
}

TEST(WaitDlg, LaidOutInDialogUnits) {
    CWaitDlg box;
    const QSize base = box.BaseUnits();
    // The template's width, or wider where the caption needs it on a title bar.
    const int templateWidth = 90 * base.width() / 4;
    EXPECT_EQ(box.width(), std::max(templateWidth, box.TitleWidth()));
    EXPECT_GT(box.TitleWidth(), QFontMetrics(QGuiApplication::font()).horizontalAdvance(box.windowTitle()));
    EXPECT_EQ(box.height(), 49 * base.height() / 8);
    // The text stays inside the box and is centred on the template's text box.
    const QRect text = box.TextLabel()->geometry();
    EXPECT_TRUE(box.rect().contains(text));
    EXPECT_NEAR(text.center().x(), (21 + 45 / 2.0) * base.width() / 4 + (box.width() - templateWidth) / 2.0,
                2);
    // With a progress bar and Stop the box is no narrower.
    box.AddProgress(QString(), {});
    EXPECT_GE(box.width(), box.TitleWidth());
}

}  // namespace
