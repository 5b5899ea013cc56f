// The About box and its two controls, rendered off screen, and its update button against a real
// download server on 127.0.0.1.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QImage>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <cstdlib>

#include "controls/gradientstatic.h"
#include "controls/linkopen.h"
#include "controls/linkstatic.h"
#include "controls/qtr.h"
#include "controls/waitdlg.h"
#include "tests/qstring_printer.h"
#include "update/aboutdlg.h"
#include "update/updatemessages.h"
#include "updatefixture.h"

using namespace updatetest;
using namespace qv;

namespace {

// The palette's button colour is the face that the caption's gradient is expected to end on and
// that the links are expected to sit on.
QColor ButtonFace() {
    return QApplication::palette().color(QPalette::Button);
}

// Each colour channel is compared on its own and alpha is ignored. With the default tolerance of
// 3, (255, 0, 252) is near magenta (255, 0, 255) but (255, 0, 251) is not.
bool Near(const QColor& a, const QColor& b, int tolerance = 3) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// Showing the widget and processing pending events lets layout and painting happen before the
// grab. Converting to RGB32 makes pixelColor values opaque, so they compare equal to plain QColor
// values.
QImage Render(QWidget& widget) {
    widget.show();
    QApplication::processEvents();
    return widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// The bounding box of the pixels within area that pass the test.
template <typename Pred>
QRect InkBox(const QImage& image, const QRect& area, Pred ink) {
    // A default QRect is null, and uniting with a null rect gives the other rect, so the box grows
    // from the first passing pixel; an empty result means no pixel passed.
    QRect box;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (ink(image.pixelColor(x, y))) box |= QRect(x, y, 1, 1);
    return box;
}

TEST(AboutBox, LaysOutFromDialogUnits) {
    // A font whose base units are 6 x 13 pixels puts the button at these pixels; each edge is
    // rounded on its own.
    EXPECT_EQ(DialogUnitsToPixels(QRect(178, 7, 50, 16), {6, 13}), QRect(267, 11, 75, 26));
    // The size rounds to the nearest pixel: 235*6/4 = 352.5 gives 353 and 55*13/8 = 89.375 gives
    // 89.
    EXPECT_EQ(DialogUnitsToPixels(QRect(0, 0, 235, 55), {6, 13}), QRect(0, 0, 353, 89));

    CAboutDlg dlg;
    // The base units come from the dialog's own font, so the expected geometry follows whatever
    // font the dialog picks.
    const DialogBaseUnits base = BaseUnitsOf(CAboutDlg::DialogFont());
    EXPECT_EQ(dlg.size(), DialogUnitsToPixels(QRect(0, 0, 235, 55), base).size());
    auto* button = dlg.findChild<QPushButton*>(QStringLiteral("updateCheck"));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->geometry(), DialogUnitsToPixels(QRect(178, 7, 50, 16), base));
    // Being the default button lets the update tests below start the check with Enter.
    EXPECT_TRUE(button->isDefault());
    EXPECT_EQ(dlg.windowTitle(), "Quorvane");
}

TEST(AboutBox, CaptionRunsFromMagentaToTheFaceWithBlackTextIndented) {
    CAboutDlg dlg;
    auto* title = dlg.findChild<qv::CGradientStatic*>(QStringLiteral("title"));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), "Quorvane  version 1.1");
    const QImage image = Render(dlg);
    const QRect g = title->geometry();
    const int midY = g.top() + g.height() / 2;
    // The top-left corner must be the magenta start colour, and the bottom-right corner must be
    // the face colour the gradient runs to.
    EXPECT_TRUE(Near(image.pixelColor(g.left(), g.top()), QColor(255, 0, 255)))
        << image.pixelColor(g.left(), g.top()).name().toStdString();
    EXPECT_TRUE(Near(image.pixelColor(g.right(), g.bottom()), ButtonFace()))
        << image.pixelColor(g.right(), g.bottom()).name().toStdString();
    // Constant from top to bottom.
    EXPECT_EQ(image.pixelColor(g.left() + 3, g.top()), image.pixelColor(g.left() + 3, g.bottom()));

    // Pixels whose channels sum below 120 count as text; the magenta start sums to 510, so the
    // gradient itself is never taken for ink.
    const QRect ink = InkBox(image, g, [](const QColor& c) { return c.red() + c.green() + c.blue() < 120; });
    ASSERT_FALSE(ink.isEmpty()) << "no text drawn";
    // The text must start 10 to 13 pixels in from the caption's left edge.
    EXPECT_GE(ink.left() - g.left(), 10);
    EXPECT_LE(ink.left() - g.left(), 13);
    // The middle of the inked rows must lie within 3 pixels of the caption's vertical middle.
    EXPECT_LE(std::abs((ink.top() + ink.bottom()) / 2 - midY), 3) << "text not centred vertically";
    // The scan starts from the largest possible sum, 765. A darkest sum of at most 30 means at
    // least one pixel is close to black, while antialiased edges may be lighter.
    int darkest = 255 * 3;
    for (int y = ink.top(); y <= ink.bottom(); ++y)
        for (int x = ink.left(); x <= ink.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            darkest = std::min(darkest, c.red() + c.green() + c.blue());
        }
    EXPECT_LE(darkest, 30) << "the text is not black";
}

TEST(AboutBox, LinksAreBlueUnderlinedOnTheFaceWithAHandCursor) {
    CAboutDlg dlg;
    const QImage image = Render(dlg);
    for (const char* name : {"homeLink", "bonusLink"}) {
        SCOPED_TRACE(name);
        auto* link = dlg.findChild<qv::CLinkStatic*>(QString::fromLatin1(name));
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(link->cursor().shape(), Qt::PointingHandCursor);
        EXPECT_TRUE(link->font().underline());
        EXPECT_TRUE(link->font().bold()) << "the link lost the dialog's face";
        const QRect g = link->geometry();
        // Only exact pure blue counts, so antialiased edge pixels are left out of the box.
        const QRect blue = InkBox(image, g, [](const QColor& c) { return c == QColor(0, 0, 255); });
        ASSERT_FALSE(blue.isEmpty()) << "no blue text";
        // The underline: one row of blue across the text's whole width.
        bool underlined = false;
        // A row counts as the underline when at least nine tenths of the blue box's width is pure
        // blue; for a box 50 pixels wide that is 50*9/10 = 45 pixels.
        for (int y = blue.top(); y <= blue.bottom() && !underlined; ++y) {
            int run = 0;
            for (int x = blue.left(); x <= blue.right(); ++x)
                run += image.pixelColor(x, y) == QColor(0, 0, 255);
            underlined = run >= blue.width() * 9 / 10;
        }
        EXPECT_TRUE(underlined);
        // The top-right corner of the link's geometry must show the plain face colour.
        EXPECT_EQ(image.pixelColor(g.right(), g.top()), ButtonFace()) << "background is not the face colour";
    }
}

// Receives the URLs that QDesktopServices hands to it. The handler is registered by the slot name
// "open", so it must be a real slot; that is why the class has Q_OBJECT and the moc output is
// included at the end of the file.
class UrlRecorder : public QObject {
    Q_OBJECT
  public:
    QStringList urls;
  public slots:
    void open(const QUrl& url) { urls << url.toString(); }
};

TEST(AboutBox, LinksOpenTheirAddressOnEveryClick) {
    UrlRecorder recorder;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "open");
    qv::SetLinkOpenEnvironment({1000, "", ""});  // an ordinary user: the desktop opens them
    CAboutDlg dlg;
    dlg.show();
    auto* home = dlg.findChild<qv::CLinkStatic*>(QStringLiteral("homeLink"));
    auto* bonus = dlg.findChild<qv::CLinkStatic*>(QStringLiteral("bonusLink"));
    QTest::mouseClick(home, Qt::LeftButton);
    QTest::mouseClick(bonus, Qt::LeftButton);
    QTest::mouseClick(home, Qt::LeftButton);
    // A right click must open nothing: the expected list has three entries, one for each left
    // click, and home appears twice because every click opens, not just the first.
    QTest::mouseClick(home, Qt::RightButton);
    // The handler and the link environment are restored before the check, so later tests start
    // from the process's own setting.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    qv::SetLinkOpenEnvironment(qv::CurrentLinkOpenEnvironment());
    EXPECT_EQ(recorder.urls, QStringList({home->text(), qv::CLinkStatic::BonusPageAddress(), home->text()}));
    // Only the exact word leads to the bonus page.
    EXPECT_EQ(qv::CLinkStatic::LinkTarget(QStringLiteral("おまけ ")), QStringLiteral("おまけ "));
}

TEST(GradientBands, PaintsTwoHundredFiftyFiveSolidStripes) {
    const QColor start(255, 0, 255), end(0, 255, 0);
    // At 510 pixels each of the 255 bands is 2 pixels wide; at 100 pixels the row is narrower than
    // the band count.
    for (int width : {510, 100}) {
        SCOPED_TRACE(width);
        QImage image(width, 4, QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        qv::DrawGradientBands(painter, image.rect(), start, end);
        painter.end();
        // Stripes are counted as the colour changes along row 0, plus one for the first stripe.
        int stripes = 1;
        for (int x = 1; x < width; ++x) stripes += image.pixelColor(x, 0) != image.pixelColor(x - 1, 0);
        // Narrower than 255 pixels: empty bands, one stripe per pixel at most.
        EXPECT_EQ(stripes, std::min(width, 255));
        // Rows 0 and 3 must match in every column, so the bands are vertical and solid.
        for (int x = 0; x < width; ++x) ASSERT_EQ(image.pixelColor(x, 0), image.pixelColor(x, 3)) << x;
    }
    QImage image(510, 1, QImage::Format_RGB32);
    QPainter painter(&image);
    qv::DrawGradientBands(painter, image.rect(), start, end);
    painter.end();
    // Band i carries i/255 of the way; the last one stops short of the end colour.
    EXPECT_EQ(image.pixelColor(0, 0), QColor(255, 0, 255));
    // At 2 pixels per band, x = 200 lies in band 100. Moving 100/255 of the way from (255, 0, 255)
    // to (0, 255, 0) gives (155, 100, 155).
    EXPECT_EQ(image.pixelColor(2 * 100, 0), QColor(255 - 100, 100, 255 - 100));
    // Pixel 509 lies in band 254, one step short of the end colour: (1, 254, 1) rather than (0,
    // 255, 0).
    EXPECT_EQ(image.pixelColor(509, 0), QColor(1, 254, 1));
}

TEST(GradientBands, CaptionUsesThemWhenTheSmoothGradientIsOff) {
    QWidget face;
    qv::CGradientStatic caption(&face);
    caption.SetStartColor(QColor(255, 0, 255));
    // With the smooth gradient off, the caption paints the bands. At 510 pixels pixel 1 lies in
    // band 0, pixels 2 and 3 share band 1, and pixel 0 keeps the start colour.
    caption.SetCanGradientFill(false);
    caption.setGeometry(0, 0, 510, 20);
    const QImage image = Render(face);
    EXPECT_EQ(image.pixelColor(0, 0), QColor(255, 0, 255));
    EXPECT_EQ(image.pixelColor(2, 0), image.pixelColor(3, 0));
    EXPECT_NE(image.pixelColor(1, 0), image.pixelColor(2, 0));
}

// Answers message boxes as they come up and records what they said.
struct BoxWatcher {
    struct Box {
        QString title, text;
        QMessageBox::Icon icon;
    };
    // A message box's exec runs a nested event loop, so this 10 ms timer still fires while a box
    // is up. The "seen" property keeps a box that is still open on the next tick from being
    // recorded twice. The timer presses OK when the box has one, otherwise Yes or No as answerYes
    // says.
    explicit BoxWatcher(bool answerYes) {
        QObject::connect(&timer, &QTimer::timeout, [this, answerYes] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || box->property("seen").toBool()) return;
            box->setProperty("seen", true);
            boxes.push_back({box->windowTitle(), box->text(), box->icon()});
            QAbstractButton* button = box->button(QMessageBox::Ok);
            if (!button) button = box->button(answerYes ? QMessageBox::Yes : QMessageBox::No);
            button->click();
        });
        timer.start(10);
    }
    QTimer timer;
    std::vector<Box> boxes;
};

TEST(AboutBox, UpdateCheckShowsOneMessageForTheResult) {
    // The update question is shared by every case that reaches the download decision.
    const QString question = QStringLiteral("最新バージョンにUpdateしますか?");
    struct Case {
        const char* what;
        const char* published;
        bool connected;
        bool answerYes;
        bool signedRelease;
        bool packaged;
        std::vector<std::pair<QString, QMessageBox::Icon>> expect;
    };
    // Each case lists what the server publishes, whether the machine is online, the answer given,
    // whether the release is signed and whether dpkg owns the program, followed by the boxes
    // expected in order.
    const Case cases[] = {
        {"latest",
         "1.1.0.0",
         true,
         true,
         true,
         false,
         {{QStringLiteral("既に最新バージョンです"), QMessageBox::Information}}},
        {"declined", "1.2", true, false, true, false, {{question, QMessageBox::Question}}},
        {"updated",
         "1.2",
         true,
         true,
         true,
         false,
         {{question, QMessageBox::Question},
          {QStringLiteral("Update完了! 新バージョンは次回起動時から有効になります"),
           QMessageBox::Information}}},
        {"offline",
         "1.2",
         false,
         true,
         true,
         false,
         {{QStringLiteral("インターネット接続失敗! しばらくしてからやり直してください"),
           QMessageBox::Information}}},
        {"unsigned",
         "1.2",
         true,
         true,
         false,
         false,
         {{question, QMessageBox::Question},
          {QStringLiteral("FileDownloadFailure!"), QMessageBox::Critical}}},
        {"installed by the package manager",
         "1.2",
         true,
         true,
         true,
         true,
         {{QString::fromStdString(UpdateResultMessage(UPDATE_PACKAGE_MANAGED).text),
           QMessageBox::Information}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UpdateWorld world;
        world.Publish(c.published, "#!/bin/sh\necho new\n");
        // Without the signature file the run reaches the question, then fails the download.
        if (!c.signedRelease) fs::remove(world.ServerFolder() / "quorvane.sig");
        auto options = world.Options();
        options.connected = [&c] { return c.connected; };
        if (c.packaged) {
            // A dpkg info folder whose list names the executable makes the program
            // package-managed, so the run ends with the package-manager message.
            const fs::path info = world.ServerFolder().parent_path() / "dpkg-info";
            fs::create_directories(info);
            WriteFile(info / "quorvane.list", world.Executable().string() + "\n");
            options.dpkgInfoFolder = info.string();
        }
        CAboutDlg dlg;
        dlg.SetUpdateBase(world.Server().Base());
        dlg.SetUpdaterOptions(options);
        dlg.show();
        // Making the dialog the active window lets the key click reach it and the watcher find its
        // modal boxes.
        QApplication::setActiveWindow(&dlg);
        BoxWatcher watcher(c.answerYes);
        QSignalSpy finished(&dlg, &CAboutDlg::UpdateCheckFinished);
        // Enter presses the default button, "UpdateCheck".
        QTest::keyClick(&dlg, Qt::Key_Return);
        // The check finishes asynchronously; up to 60 seconds are allowed for the finished signal.
        ASSERT_TRUE(finished.wait(60000));
        // The count is asserted first, so the indexing below stays within the recorded boxes.
        ASSERT_EQ(watcher.boxes.size(), c.expect.size());
        for (size_t i = 0; i < c.expect.size(); ++i) {
            EXPECT_EQ(watcher.boxes[i].title, "Quorvane");
            EXPECT_EQ(watcher.boxes[i].text, c.expect[i].first);
            EXPECT_EQ(watcher.boxes[i].icon, c.expect[i].second);
        }
        // Whatever the outcome, the box stays open, no check is left running and the button is
        // enabled again.
        EXPECT_TRUE(dlg.isVisible()) << "the About box stays open";
        EXPECT_FALSE(dlg.IsUpdateRunning());
        EXPECT_TRUE(dlg.findChild<QPushButton*>(QStringLiteral("updateCheck"))->isEnabled());
    }
}

// The whole box in each language: the button, the bonus link (which still leads to its page), and
// the question and outcome of an update.
TEST(AboutBox, SpeaksTheProgramsLanguage) {
    struct Case {
        const char* select;  // as SelectLanguage takes it
        const char* button;
        const char* bonus;
        const char* question;
        const char* done;
    };
    const Case cases[] = {
        {"ja_JP.UTF-8", "UpdateCheck", "おまけ", "最新バージョンにUpdateしますか?",
         "Update完了! 新バージョンは次回起動時から有効になります"},
        {"en_US.UTF-8", "Update", "Bonus", "Update to the latest version?",
         "Update complete. The new version takes effect the next time Quorvane starts."},
    };
    UrlRecorder recorder;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "open");
    qv::SetLinkOpenEnvironment({1000, "", ""});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.select);
        // The language is selected before the dialog is built, so its texts are taken in that
        // language.
        qv::text::SelectLanguage(c.select);
        UpdateWorld world;
        world.Publish("1.2", "#!/bin/sh\necho new\n");
        CAboutDlg dlg;
        dlg.SetUpdateBase(world.Server().Base());
        dlg.SetUpdaterOptions(world.Options());
        dlg.show();
        QApplication::setActiveWindow(&dlg);
        auto* button = dlg.findChild<QPushButton*>(QStringLiteral("updateCheck"));
        EXPECT_EQ(button->text(), QString::fromUtf8(c.button));
        auto* bonus = dlg.findChild<qv::CLinkStatic*>(QStringLiteral("bonusLink"));
        EXPECT_EQ(bonus->text(), QString::fromUtf8(c.bonus));
        // Both words are shown whole.
        QStyleOptionButton option;
        option.initFrom(button);
        // The button's text must fit within the style's contents rectangle, so the word is not
        // cut.
        EXPECT_LE(button->fontMetrics().horizontalAdvance(button->text()),
                  button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button).width());
        EXPECT_LE(bonus->fontMetrics().horizontalAdvance(bonus->text()), bonus->contentsRect().width());
        recorder.urls.clear();
        QTest::mouseClick(bonus, Qt::LeftButton);
        // The translated bonus text still opens the bonus page address.
        EXPECT_EQ(recorder.urls, QStringList{qv::CLinkStatic::BonusPageAddress()});

        // Answering yes gives exactly two boxes: the question and the completion message.
        BoxWatcher watcher(true);
        QSignalSpy finished(&dlg, &CAboutDlg::UpdateCheckFinished);
        QTest::keyClick(&dlg, Qt::Key_Return);
        ASSERT_TRUE(finished.wait(60000));
        ASSERT_EQ(watcher.boxes.size(), 2u);
        EXPECT_EQ(watcher.boxes[0].text, QString::fromUtf8(c.question));
        EXPECT_EQ(watcher.boxes[1].text, QString::fromUtf8(c.done));
    }
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    qv::SetLinkOpenEnvironment(qv::CurrentLinkOpenEnvironment());
    // The tests go back to the language that main selects.
    qv::text::SelectLanguage("ja_JP.UTF-8");
}

// The check runs off the box's thread: while a slow server makes it wait, the wait box shows,
// timers fire, clicks are handled and a second Enter starts nothing.
TEST(AboutBox, StaysResponsiveWhileTheCheckWaits) {
    UpdateWorld world;
    world.Publish("1.1.0.0");
    // The server delays its answer to update.txt, so the check is still waiting after the
    // one-second wait below.
    world.Server().Set("delay", "update.txt", "2");
    CAboutDlg dlg;
    dlg.SetUpdateBase(world.Server().Base());
    dlg.SetUpdaterOptions(world.Options());
    dlg.show();
    QApplication::setActiveWindow(&dlg);
    BoxWatcher watcher(true);
    QSignalSpy finished(&dlg, &CAboutDlg::UpdateCheckFinished);
    UrlRecorder recorder;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "open");
    qv::SetLinkOpenEnvironment({1000, "", ""});  // an ordinary user: links open here

    QElapsedTimer clock;
    clock.start();
    QTest::keyClick(&dlg, Qt::Key_Return);
    // The key click must return in under a second even though the server is delayed, so the check
    // runs off this thread.
    EXPECT_LT(clock.elapsed(), 1000) << "the click waited for the check";
    ASSERT_TRUE(dlg.IsUpdateRunning());
    auto* wait = dlg.findChild<qv::CWaitDlg*>();
    ASSERT_NE(wait, nullptr);
    EXPECT_TRUE(wait->isVisible());
    EXPECT_FALSE(dlg.findChild<QPushButton*>(QStringLiteral("updateCheck"))->isEnabled());

    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    // Over the one-second wait a 20 ms ticker would fire about 50 times; at least 20 ticks shows
    // that the window's event loop kept running.
    ticker.start(20);
    QTest::qWait(1000);
    EXPECT_GE(ticks, 20) << "the window's thread was held";
    // A link clicked during the check still opens, which is why exactly one URL is expected later.
    QTest::mouseClick(dlg.findChild<qv::CLinkStatic*>(QStringLiteral("homeLink")), Qt::LeftButton);
    // A second Enter while the first check runs must start nothing; the single finished signal and
    // the single server request confirm this.
    QTest::keyClick(&dlg, Qt::Key_Return);
    EXPECT_TRUE(dlg.IsUpdateRunning()) << "still the first check";

    ASSERT_TRUE(finished.wait(30000));
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    qv::SetLinkOpenEnvironment(qv::CurrentLinkOpenEnvironment());
    EXPECT_EQ(recorder.urls.size(), 1);
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), int(UPDATE_ALREADY_LATEST));
    ASSERT_EQ(watcher.boxes.size(), 1u);
    EXPECT_EQ(watcher.boxes[0].text, QStringLiteral("既に最新バージョンです"));
    // Once the check ends, the wait box is either gone or hidden.
    EXPECT_TRUE(dlg.findChild<qv::CWaitDlg*>() == nullptr || !dlg.findChild<qv::CWaitDlg*>()->isVisible());
    EXPECT_EQ(world.Server().Requests().size(), 1u);
}

// Closing the box while a check runs ends the check at once, whatever it waits for, and no
// message follows: not the result, not a question.
TEST(AboutBox, ClosingDuringTheCheckEndsItWithoutAWord) {
    enum class Close { Escape, Destroy, RejectWhileAsking };
    struct Case {
        const char* what;
        Close how;
    };
    const Case cases[] = {
        {"Escape while a silent server holds the transfer", Close::Escape},
        {"box destroyed while a silent server holds the transfer", Close::Destroy},
        {"owner closes the box while the question is shown", Close::RejectWhileAsking},
    };
    // This server accepts connections and never answers, and the cases share it to hold a transfer
    // open.
    UpdateServer silent({}, {"--silent"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UpdateWorld world;
        world.Publish("1.2", "#!/bin/sh\necho new\n");
        // The dialog is created on the heap so that the Destroy case can delete it in the middle
        // of a check.
        auto* dlg = new CAboutDlg;
        // The reject case uses the answering server, so the update question comes up and can be
        // closed under it.
        dlg->SetUpdateBase(c.how == Close::RejectWhileAsking ? world.Server().Base() : silent.Base());
        dlg->SetUpdaterOptions(world.Options());
        dlg->show();
        QApplication::setActiveWindow(dlg);
        std::vector<QString> boxes;
        QTimer closer;
        QElapsedTimer clock;
        qint64 closeMs = -1;
        // Every ten milliseconds this records each new message box's text. In the reject case, on
        // the first box it sees, it rejects the dialog once and times the call; closeMs at 0 or
        // above blocks a second reject.
        QObject::connect(&closer, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box && !box->property("seen").toBool()) {
                box->setProperty("seen", true);
                boxes.push_back(box->text());
            }
            if (c.how != Close::RejectWhileAsking || !box || closeMs >= 0) return;
            clock.start();
            dlg->reject();
            closeMs = clock.elapsed();
        });
        closer.start(10);
        QTest::keyClick(dlg, Qt::Key_Return);
        ASSERT_TRUE(dlg->IsUpdateRunning());
        if (c.how == Close::RejectWhileAsking) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return closeMs >= 0; }, 30000));
        } else {
            // Waiting 300 ms lets the check reach its wait on the silent server before the box is
            // closed.
            QTest::qWait(300);
            clock.start();
            if (c.how == Close::Escape) {
                QTest::keyClick(dlg, Qt::Key_Escape);
            } else {
                delete dlg;
                dlg = nullptr;
            }
            closeMs = clock.elapsed();
        }
        EXPECT_GE(closeMs, 0);
        // Closing must take less than 1.5 seconds, so it did not wait for the server.
        EXPECT_LT(closeMs, 1500) << "closing waited for the server";
        if (dlg) {
            EXPECT_FALSE(dlg->isVisible());
            EXPECT_FALSE(dlg->IsUpdateRunning());
        }
        // Any late result or question would show its box during this wait, and the closer would
        // record it.
        QTest::qWait(500);  // a late report would show its box now
        // Only the reject case shows a box, and that box is the question it closed under.
        EXPECT_EQ(boxes.size(), c.how == Close::RejectWhileAsking ? 1u : 0u);
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        delete dlg;
        // After every way of closing, the program file is unchanged and the temporary folder is
        // empty.
        EXPECT_EQ(ReadFile(world.Executable()), UpdateWorld::kOldProgram);
        EXPECT_TRUE(fs::is_empty(world.TempFolder()));
    }
}

}  // namespace

// InitGoogleTest removes its own flags from argv before QApplication sees the arguments. The
// offscreen platform is set only when none is given, so a run can still pick its own.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests for ctest needs no display either.
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    // The tests compare the texts of the program's own language, spoken when none is set, whatever
    // the environment of the run says; the language test selects each language itself.
    qv::text::SelectLanguage("ja_JP.UTF-8");
    // All tests share the one QApplication created above.
    return RUN_ALL_TESTS();
}

#include "about_test.moc"
