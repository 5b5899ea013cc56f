// The styled group box: title rules, setters, and its band and corners on screen.
#include "controls/xpgroupbox.h"

#include <gtest/gtest.h>

#include "pixels.h"
#include "tests/qstring_printer.h"

using namespace qv;
using qvtest::CountNear;
using qvtest::Grab;
using qvtest::PixelIs;

namespace {

const QColor kParent(10, 120, 10);

// A group box on a parent with a known background, so the corners can be told from the frame.
struct GroupFixture : ::testing::Test {
    QWidget parent;
    CXPGroupBox* box = nullptr;
    void SetUp() override {
        parent.resize(300, 200);
        qvtest::SetBackground(parent, kParent);
        box = new CXPGroupBox(QStringLiteral("FAT32フォーマット"), &parent);
        box->setGeometry(20, 20, 240, 150);
        box->ensurePolished();
    }
    QImage BoxPixels() { return Grab(parent).copy(box->geometry()); }
};

TEST_F(GroupFixture, BandStyleShowsItsYellowBandAndRoundedTopCorners) {
    box->SetGroupStyle(1)
        .SetBackgroundColor(0x00FFFF, RGB(230, 230, 230))
        .SetBorderColor(RGB(0, 0, 0))
        .SetFontBold(true);
    const QImage img = BoxPixels();
    const int w = img.width();
    const int h = img.height();
    // R = (1,1)-(w-1,h-1). The band's right part holds no text.
    EXPECT_TRUE(PixelIs(img, w - 20, 6, QColor(255, 255, 0)));
    EXPECT_TRUE(PixelIs(img, w / 2, h - 20, QColor(230, 230, 230)));
    // Rounded top corners: the corner pixels show the parent; square bottom corners: frame.
    EXPECT_TRUE(PixelIs(img, 1, 1, kParent, 10));
    EXPECT_TRUE(PixelIs(img, w - 2, 1, kParent, 10));
    EXPECT_TRUE(PixelIs(img, 1, h - 2, Qt::black));
    EXPECT_TRUE(PixelIs(img, w - 2, h - 2, Qt::black));
    // Outside R nothing is drawn.
    EXPECT_TRUE(PixelIs(img, 0, h / 2, kParent));
    EXPECT_EQ(box->GetDrawnTitle(), QStringLiteral(" FAT32フォーマット "));
}

TEST_F(GroupFixture, BandBelowTheTitleIsFourPixelsTallerThanTheText) {
    box->SetGroupStyle(1).SetBackgroundColor(0x00FFFF, RGB(230, 230, 230)).SetBorderColor(RGB(0, 0, 0));
    const QImage img = BoxPixels();
    const int cy = QFontMetrics(box->GetTitleFont()).height();
    // The line under the band lies at R.top + cy + 4 = 1 + cy + 4.
    EXPECT_TRUE(PixelIs(img, 100, 1 + cy + 4, Qt::black));
    EXPECT_TRUE(PixelIs(img, 200, 1 + cy + 3, QColor(255, 255, 0)));
    EXPECT_TRUE(PixelIs(img, 200, 1 + cy + 5, QColor(230, 230, 230)));
}

TEST_F(GroupFixture, TitleTextColour) {
    box->SetGroupStyle(1).SetBackgroundColor(0x00FFFF, RGB(230, 230, 230));
    box->SetTitleTextColor(0xE78C10).SetFontBold(true);
    const QImage img = BoxPixels();
    EXPECT_GT(CountNear(img, QRect(0, 0, 200, 24), QColor(16, 140, 231), 40), 20);
}

TEST_F(GroupFixture, ClassicStyleSetsTheTitleIntoTheFrameLine) {
    box->SetGroupStyle(0).SetBorderColor(RGB(0, 0, 0)).SetBackgroundColor(RGB(200, 0, 200));
    const QImage img = BoxPixels();
    const int cy = QFontMetrics(box->GetTitleFont()).height();
    const int cx = QFontMetrics(box->GetTitleFont()).horizontalAdvance(box->GetDrawnTitle());
    const int line = 1 + cy / 2;
    // Title left-aligned at R.left + 10, on its own background; the frame line runs on beyond it.
    EXPECT_TRUE(PixelIs(img, 11, line + 1, QColor(200, 0, 200)) ||
                PixelIs(img, 11, line - 1, QColor(200, 0, 200)));
    EXPECT_TRUE(PixelIs(img, 11 + cx + 10, line, Qt::black));
    EXPECT_TRUE(PixelIs(img, 1, img.height() / 2, Qt::black));
    // The inside is not painted.
    EXPECT_TRUE(PixelIs(img, img.width() / 2, img.height() / 2, kParent));
}

TEST_F(GroupFixture, TitleRules) {
    CXPGroupBox empty(&parent);
    empty.setGeometry(0, 0, 100, 60);
    empty.grab();
    EXPECT_EQ(empty.GetDrawnTitle(), QString());
    // An empty SetTitle gives two blanks, which keeps the window text from being used.
    empty.SetTitle(QString());
    empty.setTitle(QStringLiteral("later"));
    empty.grab();
    EXPECT_EQ(empty.GetDrawnTitle(), QStringLiteral("  "));
    // Once taken, the title stays.
    box->grab();
    box->setTitle(QStringLiteral("changed"));
    box->grab();
    EXPECT_EQ(box->GetDrawnTitle(), QStringLiteral(" FAT32フォーマット "));
}

TEST_F(GroupFixture, AlignmentAndFontSetters) {
    EXPECT_EQ(box->SetAlignment(1).GetAlignment(), 1);
    EXPECT_EQ(box->SetAlignment(2).GetAlignment(), 2);
    EXPECT_EQ(box->SetAlignment(5).GetAlignment(), 0);
    box->SetFontName(QStringLiteral("DejaVu Sans"))
        .SetFontBold(true)
        .SetFontItalic(true)
        .SetFontUnderline(true);
    box->SetFontSize(9);
    const QFont f = box->GetTitleFont();
    EXPECT_EQ(f.families().value(0), QStringLiteral("DejaVu Sans"));
    EXPECT_EQ(f.weight(), QFont::Bold);
    EXPECT_TRUE(f.italic());
    EXPECT_TRUE(f.underline());
    EXPECT_EQ(f.pointSize(), 9);
    box->SetFontBold(false);
    EXPECT_EQ(box->GetTitleFont().weight(), QFont::Normal);
    EXPECT_EQ(box->SetGroupStyle(7).GetGroupStyle(), 7);
}

TEST_F(GroupFixture, CentredAndRightAlignedTitles) {
    box->SetGroupStyle(1).SetBackgroundColor(0x00FFFF, RGB(230, 230, 230)).SetTitleTextColor(RGB(0, 0, 0));
    box->SetAlignment(2);
    QImage img = BoxPixels();
    EXPECT_EQ(CountNear(img, QRect(2, 2, 60, 14), Qt::black, 80), 0);
    EXPECT_GT(CountNear(img, QRect(img.width() - 120, 2, 117, 14), Qt::black, 80), 10);
    box->SetAlignment(1);
    img = BoxPixels();
    EXPECT_EQ(CountNear(img, QRect(2, 2, 40, 14), Qt::black, 80), 0);
    EXPECT_EQ(CountNear(img, QRect(img.width() - 40, 2, 37, 14), Qt::black, 80), 0);
}

}  // namespace
