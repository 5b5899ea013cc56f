// The window's capacity check: the right-click command on the shown drive, its wait box with Stop,
// the finding in words, and the map's offer after a check that found less.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>

#include "controls/waitdlg.h"
#include "engine/bounds.h"
#include "engine/capacitycheck.h"
#include "engine/letters.h"
#include "engine/text/tr.h"
#include "tests/engine/testutil.h"
#include "tests/qstring_printer.h"
#include "ui/quorvanedlg.h"

using namespace qvtest;
namespace dev = qv::dev;

namespace {

// One mebibyte, 1048576 bytes: the 256 MiB image here reads as "0.2 GB" in the finding, the
// remembered 700 MiB as "0.7 GB".
constexpr uint64_t kMiB = 1048576;

// Every test starts with its own state folder, English texts and an empty machine-disk list, so
// the drive list and map hold only the image; TearDown undoes these in reverse.
class CapacityWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("QUORVANE_STATE_DIR", dir.File("state").c_str(), 1);
        qv::text::SelectLanguage("en_US.UTF-8");
        qv::LetterTable::Instance().SetMachineDisks(std::vector<std::string>{});
        image = dir.File("stick.img");
        MakeImage(image, 256 * kMiB, true);
    }
    void TearDown() override {
        // The window goes before the letter table and language are put back, so it never runs on
        // restored globals.
        dlg.reset();
        qv::LetterTable::Instance().SetMachineDisks(std::nullopt);
        qv::text::SelectLanguage("C");
        unsetenv("QUORVANE_STATE_DIR");
    }
    // Anything the window should find at start-up, such as a remembered capacity, must be in place
    // before this call.
    void Open() {
        qv::LetterTable::Instance().RegisterImage(image);
        qv::DialogOptions options;
        options.imageFiles = {image};
        options.machineDisks = false;
        options.messages = &messages;
        dlg = std::make_unique<qv::CQuorvaneDlg>(options);
        dlg->show();
        QCoreApplication::processEvents();
    }
    QString Status() const { return static_cast<QLabel*>(qv::GetDlgItem(dlg.get(), IDC_STATUS))->text(); }

    TempDir dir;
    std::string image;
    qv::CScriptedMessages messages;
    std::unique_ptr<qv::CQuorvaneDlg> dlg;
};

TEST_F(CapacityWindow, ChecksTheShownDriveAndSaysWhatItFound) {
    Open();
    // With the empty range 0..0, nothing is left out and the whole image is hashed, so any write
    // by the check changes this value.
    const uint64_t before = HashOutside(image, 0, 0);
    // The scripted yes answers the one confirmation question OnCheckCapacity asks before it runs.
    messages.answers = {true};
    dlg->OnCheckCapacity();
    ASSERT_EQ(messages.asked.size(), 1u);
    EXPECT_NE(messages.asked[0].find("Check the capacity of " + image), std::string::npos);
    ASSERT_FALSE(messages.shown.empty());
    EXPECT_EQ(
        messages.shown.back(),
        std::make_pair(
            qv::MsgIcon::Information,
            std::string("This drive holds what it reports: 0.2 GB. Every place checked kept its data.")));
    EXPECT_EQ(HashOutside(image, 0, 0), before);

    // Stop, pressed on the wait box as soon as it shows: the drive is as it was.
    messages.Clear();
    messages.answers = {true};
    bool pressed = false;
    // Queued before the call, this fires from the event loop that runs while OnCheckCapacity is
    // still under way, which is when the wait box is up; pressed records that it was found.
    QTimer::singleShot(0, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* wait = qobject_cast<qv::CWaitDlg*>(w);
                wait && wait->isVisible() && wait->StopButton()) {
                EXPECT_TRUE(wait->isModal());
                EXPECT_EQ(wait->ProgressBar()->maximum(), 1000);
                wait->StopButton()->click();
                pressed = true;
            }
    });
    dlg->OnCheckCapacity();
    EXPECT_TRUE(pressed);
    ASSERT_FALSE(messages.shown.empty());
    EXPECT_EQ(messages.shown.back().second, "The capacity check was stopped; the drive is as it was.");
    EXPECT_EQ(HashOutside(image, 0, 0), before);

    // Declined: nothing runs.
    messages.Clear();
    // After Clear, no answer is scripted, so the question is asked once and taken as declined.
    dlg->OnCheckCapacity();
    EXPECT_EQ(messages.asked.size(), 1u);
    EXPECT_TRUE(messages.shown.empty());
}

TEST_F(CapacityWindow, AfterACheckThatFoundLessTheMapOffersNoMore) {
    MakeImage(image, 2048 * kMiB);
    auto drive = dev::OpenDriveDevice(image);
    // The remembered finding is tied to the drive's identity and its reported length, 2048 MiB
    // here.
    ASSERT_TRUE(qv::RememberCapacity(drive->Identity(), 700 * kMiB, drive->LengthBytes()));
    Open();
    EXPECT_EQ(Status(), QStringLiteral("A capacity check found that this drive holds only 0.7 GB"));
    // The free region is the map's last entry.
    const int free = int(dlg->Regions().size()) - 1;
    ASSERT_EQ(dlg->Regions()[size_t(free)].kind, qv::RegionKind::Free);
    ASSERT_TRUE(dlg->ClickRegion(free));
    // The size box stops below the 700 MiB the check found, not at the 2048 MiB the image reports.
    EXPECT_EQ(dlg->m_spinSize->maximum(), 699);
    EXPECT_EQ(Status(), QStringLiteral("A capacity check found that this drive holds only 0.7 GB"));
}

}  // namespace
