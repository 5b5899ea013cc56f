// The main window's state as a function of the map, the selection and the drive's status: the
// enabled-state table of the window, case by case.
#include "engine/dialogstate.h"

#include <gtest/gtest.h>

#include "engine/text/tr.h"
#include "tests/partitions/layouts.h"

using namespace qvtest;
using qv::DialogReason;
using qv::DialogState;
using qv::DriveStatus;
using qv::MapRegion;
using qv::RegionKind;

namespace {

MapRegion Partition(char letter, uint8_t type, qv::DeleteRefusal del = qv::DeleteRefusal::None) {
    MapRegion r;
    r.kind = RegionKind::Partition;
    r.letter = letter;
    r.partitionType = type;
    r.entry = 0;
    r.size = 100;
    r.startBytes = MiB;
    r.endBytes = MiB + GiB;
    r.deleteRefusal = del;
    return r;
}

// 100 MiB of free space: less than the smallest FAT32 volume.
MapRegion Small();

MapRegion Free(bool creatable, qv::CreateRefusal why = qv::CreateRefusal::None) {
    MapRegion r;
    r.kind = RegionKind::Free;
    r.unallocated = true;
    r.slot = 1;
    r.size = 4000;
    r.startBytes = MiB + GiB;
    r.endBytes = MiB + 41 * GiB;
    r.maxBytes = 40 * GiB;
    r.creatable = creatable;
    r.createRefusal = why;
    if (!creatable) r.notCreatable = "entry 2 is in use";
    return r;
}

MapRegion Small() {
    MapRegion r = Free(true);
    r.size = 10;
    r.endBytes = r.startBytes + 100 * MiB;
    r.maxBytes = 100 * MiB;
    return r;
}

MapRegion Other() {
    MapRegion r;
    r.kind = RegionKind::Other;
    r.entry = 1;
    r.partitionType = 0x83;
    r.size = 200;
    return r;
}

MapRegion Gpt() {
    MapRegion r;
    r.kind = RegionKind::Gpt;
    r.notCreatable = qv::kGptDriveText;
    r.createRefusal = qv::CreateRefusal::GptDrive;
    return r;
}

MapRegion Misread() {
    MapRegion r;
    r.kind = RegionKind::Misread;
    r.writtenSectorBytes = 4096;
    r.notCreatable = "the drive reports 512-byte sectors";
    r.createRefusal = qv::CreateRefusal::Misread;
    return r;
}

struct Expect {
    bool start, del, init, fields, band;
    DialogReason reason;
};

struct StateCase {
    const char* name;
    std::vector<MapRegion> regions;
    int selected;
    DriveStatus drive;
    Expect expect;
};

DriveStatus Drive(bool mounted = false, bool formatting = false) {
    DriveStatus d;
    d.devicePath = "/dev/sdz";
    d.mounted = mounted;
    d.formatting = formatting;
    d.systemLetter = 'C';
    return d;
}

class DialogStateTest : public ::testing::Test {
  protected:
    void SetUp() override { qv::text::SelectLanguage("en_US.UTF-8"); }
    void TearDown() override { qv::text::SelectFromEnvironment(); }
};

TEST_F(DialogStateTest, EnabledStateTable) {
    using qv::CreateRefusal;
    const MapRegion e = Partition('E', 0x0C), last = Partition('E', 0x0C),
                    notLast = Partition('E', 0x0C, qv::DeleteRefusal::NotLast),
                    fat16 = Partition('F', 0x04, qv::DeleteRefusal::Fat16), system = Partition('C', 0x0C);
    const StateCase cases[] = {
        {"after the map was read",
         {e, Free(true)},
         -1,
         Drive(),
         {false, false, true, false, false, DialogReason::None}},
        {"free region clicked",
         {e, Free(true)},
         1,
         Drive(),
         {true, false, true, true, true, DialogReason::None}},
        {"partition clicked",
         {last, Free(true)},
         0,
         Drive(),
         {false, true, true, false, false, DialogReason::None}},
        // Delete is offered for any partition but FAT16; the command refuses one that is not last.
        {"partition before another",
         {notLast, last, Free(true)},
         0,
         Drive(),
         {false, true, true, false, false, DialogReason::None}},
        {"FAT16 clicked",
         {fat16, Free(true)},
         0,
         Drive(),
         {false, false, true, false, false, DialogReason::Fat16}},
        {"system drive: no initialise",
         {system, Free(true)},
         -1,
         Drive(),
         {false, false, false, false, false, DialogReason::SystemDrive}},
        {"system volume clicked",
         {system, Free(true)},
         0,
         Drive(),
         {false, false, false, false, false, DialogReason::SystemDrive}},
        {"free region that takes nothing",
         {e, Free(false, CreateRefusal::NoPlace), Free(true)},
         1,
         Drive(),
         {false, false, true, false, true, DialogReason::NotCreatable}},
        // A gap smaller than the smallest FAT32 volume: not offered, and said so in plain words.
        {"free region smaller than FAT32's smallest",
         {e, Small()},
         1,
         Drive(),
         {false, false, true, false, true, DialogReason::TooSmall}},
        {"another partition type clicked",
         {e, Other(), Free(true)},
         1,
         Drive(),
         {false, false, true, false, false, DialogReason::OtherType}},
        {"GPT drive", {Gpt()}, -1, Drive(), {false, false, true, false, false, DialogReason::GptDrive}},
        {"GPT region clicked",
         {Gpt()},
         0,
         Drive(),
         {false, false, true, false, false, DialogReason::GptDrive}},
        // Initialising would erase partitions that are whole, only misread: it is not offered.
        {"read at the wrong sector size",
         {Misread()},
         -1,
         Drive(),
         {false, false, false, false, false, DialogReason::Misread}},
        {"read at the wrong sector size, region clicked, mounted",
         {Misread()},
         0,
         Drive(true),
         {false, false, false, false, false, DialogReason::Misread}},
        {"mounted: nothing changes the table",
         {e, Free(true)},
         -1,
         Drive(true),
         {false, false, false, false, false, DialogReason::Mounted}},
        {"mounted, free region clicked",
         {e, Free(true)},
         1,
         Drive(true),
         {false, false, false, false, true, DialogReason::Mounted}},
        {"mounted, partition clicked",
         {e, Free(true)},
         0,
         Drive(true),
         {false, false, false, false, false, DialogReason::Mounted}},
        {"no medium",
         {qv::ErrorRegion("メディア未挿入!!", 0, qv::ScanFailure::NoMedium)},
         -1,
         Drive(),
         {false, false, false, false, false, DialogReason::NoMedium}},
        {"error entry clicked",
         {qv::ErrorRegion("Unable to open /dev/sdz", 0, qv::ScanFailure::CannotOpen)},
         0,
         Drive(),
         {false, false, false, false, false, DialogReason::CannotOpen}},
        // Initialising is the one remedy for a table that cannot be read.
        {"unreadable table",
         {qv::ErrorRegion("Error in IOCTL_DISK_GET_DRIVE_LAYOUT", 0, qv::ScanFailure::LayoutUnreadable)},
         -1,
         Drive(),
         {false, false, true, false, false, DialogReason::LayoutUnreadable}},
        {"unreadable table, error entry clicked",
         {qv::ErrorRegion("Error in IOCTL_DISK_GET_DRIVE_LAYOUT", 0, qv::ScanFailure::LayoutUnreadable)},
         0,
         Drive(),
         {false, false, true, false, false, DialogReason::LayoutUnreadable}},
        {"unreadable table, a file system mounted",
         {qv::ErrorRegion("Error in IOCTL_DISK_GET_DRIVE_LAYOUT", 0, qv::ScanFailure::LayoutUnreadable)},
         -1,
         Drive(true),
         {false, false, false, false, false, DialogReason::LayoutUnreadable}},
        {"formatting: only Stop",
         {e, Free(true)},
         1,
         Drive(false, true),
         {true, false, false, false, false, DialogReason::None}},
    };
    for (const StateCase& c : cases) {
        SCOPED_TRACE(c.name);
        const DialogState s = qv::DecideDialogState(c.regions, c.selected, c.drive);
        EXPECT_EQ(s.start, c.expect.start);
        EXPECT_EQ(s.del, c.expect.del);
        EXPECT_EQ(s.init, c.expect.init);
        EXPECT_EQ(s.fields, c.expect.fields);
        EXPECT_EQ(s.band, c.expect.band);
        EXPECT_EQ(s.reason, c.expect.reason);
        // Every reason has its own short text; no reason, no text.
        EXPECT_EQ(s.status.empty(), c.expect.reason == DialogReason::None) << s.status;
        if (c.expect.reason != DialogReason::None) {
            EXPECT_EQ(s.status, qv::ReasonText(s.reason, s.createRefusal));
        }
    }
}

TEST_F(DialogStateTest, FormatGroupTextsAndBounds) {
    const std::vector<MapRegion> map = {Partition('E', 0x0C), Free(true)};
    // A free region: its bounds from its extent, the size at the maximum.
    const DialogState free = qv::DecideDialogState(map, 1, Drive());
    EXPECT_EQ(free.maxSizeMB, 40960u);
    EXPECT_EQ(free.minSizeMB, 2047u);
    EXPECT_EQ(free.maxText, "40960 MB");
    EXPECT_EQ(free.minText, "2047 MB");
    EXPECT_EQ(free.sizeMB, 40960u);
    EXPECT_EQ(free.info, "Unallocated  40.00 GB");
    EXPECT_TRUE(free.chartFormattable);
    EXPECT_EQ(free.chartRoot, "");
    // A partition: no bounds shown, the size field 0, the chart on its volume.
    const DialogState part = qv::DecideDialogState(map, 0, Drive());
    EXPECT_EQ(part.maxText, "");
    EXPECT_EQ(part.sizeMB, 0u);
    EXPECT_EQ(part.info, "E: FAT32  1.00 GB");
    EXPECT_EQ(part.chartRoot, "E:\\");
    EXPECT_FALSE(part.chartFormattable);
    // Nothing selected (a new map): no information line, no bounds, the chart on the first volume.
    const DialogState none = qv::DecideDialogState(map, -1, Drive());
    EXPECT_EQ(none.info, "");
    EXPECT_EQ(none.maxText, "");
    EXPECT_EQ(none.chartRoot, "E:\\");
    EXPECT_EQ(qv::DecideDialogState({Free(true)}, -1, Drive()).chartRoot, "");
    // While formatting the group is left as the format was started with.
    EXPECT_FALSE(qv::DecideDialogState(map, 1, Drive(false, true)).applyFormatGroup);
}

TEST_F(DialogStateTest, ShortReasonsWithTheirFullTextBeside) {
    const DialogState mounted = qv::DecideDialogState({Partition('E', 0x0C), Free(true)}, 1, Drive(true));
    EXPECT_EQ(mounted.status, "A file system on this drive is mounted");
    EXPECT_EQ(mounted.statusDetail, "A file system on /dev/sdz is mounted; its partitions cannot be changed");
    const DialogState refused = qv::DecideDialogState({Free(false, qv::CreateRefusal::NoPlace)}, 0, Drive());
    EXPECT_EQ(refused.status, "The partition table has no entry for this space");
    EXPECT_EQ(refused.statusDetail, "This free region cannot take a partition: entry 2 is in use");
    // Space outside the extended partition with all four primary entries taken: said as a user
    // counts partitions, the table's own terms in the tip.
    const DialogState full =
        qv::DecideDialogState({Free(false, qv::CreateRefusal::PrimariesFull)}, 0, Drive());
    EXPECT_EQ(full.status, "The four primary partitions are in use");
    EXPECT_EQ(full.statusDetail, "This free region cannot take a partition: entry 2 is in use");
    const DialogState other = qv::DecideDialogState({Other(), Free(true)}, 0, Drive());
    EXPECT_EQ(other.statusDetail, "Linux is a partition of type 0x83, which this program does not change");
    // After a capacity check found less, the status line says why the largest size is smaller, and a
    // region past what it found names it.
    std::vector<MapRegion> checked = {Partition('E', 0x0C), Free(true),
                                      Free(false, qv::CreateRefusal::BeyondCapacity)};
    for (MapRegion& r : checked) r.capacityBytes = 15 * GiB + 900 * MiB;
    for (const int selected : {-1, 1, 2}) {
        const DialogState s = qv::DecideDialogState(checked, selected, Drive());
        EXPECT_EQ(s.status, "A capacity check found that this drive holds only 15.9 GB") << selected;
        EXPECT_EQ(s.reason, selected == 2 ? DialogReason::NotCreatable : DialogReason::CapacityChecked)
            << selected;
    }
    EXPECT_EQ(qv::DecideDialogState(checked, 1, Drive()).statusDetail,
              "A capacity check found that /dev/sdz holds only 15.9 GB, less than it reports; no partition "
              "is offered "
              "past that");
    // The short texts are translated; the Japanese ones are their own.
    qv::text::SelectLanguage("ja_JP.UTF-8");
    EXPECT_NE(qv::DecideDialogState({Partition('E', 0x0C), Free(true)}, 1, Drive(true)).status,
              mounted.status);
}

}  // namespace
