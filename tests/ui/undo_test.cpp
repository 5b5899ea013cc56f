// The window's "Undo last change": greyed with the reason while the shown drive has nothing to give
// back, and once a change was made, a question that names it and the table back after OK.
#include <gtest/gtest.h>

#include "engine/physicaldisk.h"
#include "engine/text/tr.h"
#include "tests/engine/testutil.h"
#include "ui/dialogsinks.h"
#include "ui/undochange.h"

using namespace qvtest;

namespace {

TEST(UndoWindow, OffersOnlyWhatCanBeGivenBackAndNamesItInTheQuestion) {
    qv::text::SelectLanguage("en_US.UTF-8");
    TempDir dir;
    setenv("QUORVANE_STATE_DIR", dir.File("state").c_str(), 1);
    const std::string image = dir.File("stick.img");
    MakeImage(image, 64 * 1048576);
    ASSERT_EQ(
        RunCommand("printf 'label: dos\\nsize=20MiB,type=c\\nsize=20MiB,type=c\\n' | sfdisk -q " + image)
            .status,
        0);
    const uint64_t before = HashOutside(image, 0, 0);
    qv::dev::OpenOptions options;

    std::string whyNot;
    EXPECT_EQ(qv::UndoOffer(image, options, &whyNot), "");
    EXPECT_NE(whyNot.find("no change of it is in the journal"), std::string::npos) << whyNot;

    {
        RecordingMessages quiet;
        qv::CPhysicalDisk disk;
        disk.SetMessageSink(&quiet);
        disk.SetJournal(true);
        ASSERT_FALSE(disk.OpenDrive(image));
        ASSERT_EQ(disk.InitializeDrive(), 0) << ::testing::PrintToString(quiet.Texts());
    }
    const std::string offer = qv::UndoOffer(image, options, &whyNot);
    EXPECT_NE(offer.find("before \"init\""), std::string::npos) << offer;
    // What comes back, by its partitions.
    EXPECT_NE(offer.find(": partition 1 (20.0 MiB), partition 2 (20.0 MiB)"), std::string::npos) << offer;
    EXPECT_NE(HashOutside(image, 0, 0), before);

    // Cancel writes nothing; OK gives the table back.
    qv::CScriptedMessages messages;
    messages.answers = {false};
    qv::RunUndo(nullptr, image, options, messages);
    ASSERT_EQ(messages.asked.size(), 1u);
    EXPECT_NE(messages.asked[0].find(offer), std::string::npos) << messages.asked[0];
    EXPECT_NE(HashOutside(image, 0, 0), before);
    messages.Clear();
    messages.answers = {true};
    EXPECT_TRUE(qv::RunUndo(nullptr, image, options, messages));
    EXPECT_EQ(HashOutside(image, 0, 0), before);
    unsetenv("QUORVANE_STATE_DIR");
    qv::text::SelectLanguage("C");
}

}  // namespace
