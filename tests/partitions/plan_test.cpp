// The table edits of create, delete and initialise on layouts built in memory.
#include <gtest/gtest.h>

#include "engine/device/mbr.h"
#include "tests/partitions/layouts.h"

using namespace qvtest;
using qv::dev::DriveLayoutInformation;

namespace {

// One entry that must read so after a create: its index in PartitionEntry, its byte extent, its
// type byte and the PartitionNumber it must carry.
struct Want {
    int index;
    uint64_t start, length;
    uint8_t type;
    uint32_t number;
};

// A create that must succeed: the layout before, the slot code and size in MB passed to
// PlanCreatePartition, and the PartitionCount the result must have, which grows in steps of four
// when a new extended partition or logical drive adds a group of entries.
struct CreateCase {
    const char* name;
    DriveLayoutInformation before;
    int code;
    unsigned sizeMB;
    uint32_t count;
    std::vector<Want> entries;  // entries that must read so afterwards
    std::vector<int> cleared;   // entries that must be empty and marked for rewriting
};

std::vector<CreateCase> CreateCases() {
    // end2 is where the third primary of ThreePrimaries ends (1 MiB + 3 × 10 GiB). end4 is where
    // the logical drive of OneLogical ends: end2, plus the 1 MiB its boot record sits in, plus 5
    // GiB.
    const uint64_t end2 = MiB + 30 * GiB, end4 = end2 + MiB + 5 * GiB;
    // Two primaries with 99 MiB free in front of entry 0, so code -1 puts a 50 MiB partition in
    // entry 0 at 1 MiB and moves both existing entries down one slot.
    const DriveLayoutInformation two = Layout({{0, 100 * MiB, GiB, 0x0B}, {1, 100 * MiB + GiB, GiB, 0x0C}});
    // Cases to trace: code 3 writes an extended partition in entry 3 from end2 to the geometry
    // size, with the first logical drive one MiB into it in entry 4. Code 5 writes a link in entry
    // 5 of 1001 MiB (record plus drive) and the drive in entry 8. Code -2 puts the new partition
    // right after entry 0 and moves entry 1 to entry 2.
    return {
        {"empty disk, code 0", Layout({}), 0, 1000, 4, {{0, MiB, 1000 * MiB, 0x0B, 1}}, {}},
        {"after entry 0, code 1",
         Layout({{0, MiB, 10 * GiB, 0x0B}}),
         1,
         2000,
         4,
         {{1, MiB + 10 * GiB, 2000 * MiB, 0x0C, 2}},
         {}},
        {"after entry 1, code 2, no gap and no alignment",
         Layout({{0, MiB, 10 * GiB, 0x0B}, {1, MiB + 10 * GiB, 512, 0x0C}}),
         2,
         1,
         4,
         {{2, MiB + 10 * GiB + 512, MiB, 0x0C, 3}},
         {}},
        {"three primaries, code 3",
         ThreePrimaries(),
         3,
         1000,
         8,
         {{3, end2, kGeometryBytes - end2, 0x0F, 0}, {4, end2 + MiB, 1000 * MiB, 0x0B, 4}},
         {5, 6, 7}},
        {"one logical drive, code 5",
         OneLogical(),
         5,
         1000,
         12,
         {{5, end4, 1001 * MiB, 0x05, 0}, {8, end4 + MiB, 1000 * MiB, 0x0B, 5}},
         {9, 10, 11}},
        {"before entry 0, code -1",
         two,
         -1,
         50,
         4,
         {{0, MiB, 50 * MiB, 0x0C, 1}, {1, 100 * MiB, GiB, 0x0B, 1}, {2, 100 * MiB + GiB, GiB, 0x0C, 2}},
         {}},
        {"after entry 0, code -2",
         Layout({{0, MiB, GiB, 0x0B}, {1, 2 * GiB, GiB, 0x0C}}),
         -2,
         100,
         4,
         {{1, MiB + GiB, 100 * MiB, 0x0C, 2}, {2, 2 * GiB, GiB, 0x0C, 2}},
         {}},
    };
}

TEST(PlanCreate, EachSlotCodeRow) {
    for (const CreateCase& c : CreateCases()) {
        SCOPED_TRACE(c.name);
        DriveLayoutInformation after;
        std::string why;
        // Planned fills after when the plan succeeds and why when it is refused.
        ASSERT_TRUE(Planned(qv::PlanCreatePartition(c.before, c.code, c.sizeMB, kDisk), &after, &why)) << why;
        // The disk identifier stays: the PARTUUIDs of the partitions already there are made of it.
        EXPECT_EQ(after.Signature, c.before.Signature);
        EXPECT_EQ(after.PartitionCount, c.count);
        for (const Want& w : c.entries) {
            const auto& p = after.PartitionEntry[w.index];
            EXPECT_EQ(uint64_t(p.StartingOffset), w.start) << "entry " << w.index;
            EXPECT_EQ(uint64_t(p.PartitionLength), w.length) << "entry " << w.index;
            EXPECT_EQ(p.PartitionType, w.type) << "entry " << w.index;
            EXPECT_EQ(p.PartitionNumber, w.number) << "entry " << w.index;
            // Every entry the plan writes is marked for rewriting, and none is made bootable.
            EXPECT_TRUE(p.RewritePartition) << "entry " << w.index;
            EXPECT_FALSE(p.BootIndicator) << "entry " << w.index;
        }
        // Cleared entries are the slots in a newly opened group of four that the new partition
        // does not use; they must be empty yet still marked, so their old contents are
        // overwritten.
        for (int i : c.cleared) {
            EXPECT_TRUE(after.PartitionEntry[i].IsEmpty()) << "entry " << i;
            EXPECT_TRUE(after.PartitionEntry[i].RewritePartition) << "entry " << i;
        }
        // Every entry that held a partition still holds it, wherever it moved.
        int kept = 0;
        for (uint32_t i = 0; i < c.before.PartitionCount; ++i) {
            const auto& old = c.before.PartitionEntry[i];
            // Container entries are not counted: the plan may write new container entries, such as
            // the extended partition that code 3 adds.
            if (old.IsEmpty() || qv::dev::IsContainerType(old.PartitionType)) continue;
            for (uint32_t j = 0; j < after.PartitionCount; ++j)
                kept += after.PartitionEntry[j].StartingOffset == old.StartingOffset &&
                        after.PartitionEntry[j].PartitionLength == old.PartitionLength;
            --kept;
        }
        EXPECT_EQ(kept, 0);
        // The result must also pass the layout rules for 512-byte sectors on a drive of
        // kDiskBytes.
        const qv::Status valid = qv::dev::ValidateLayout(after, 512, kDiskBytes);
        EXPECT_TRUE(valid.ok()) << (valid ? "" : valid.error().Message());
    }
}

struct RefusalCase {
    const char* name;
    DriveLayoutInformation before;
    int code;
    unsigned sizeMB;
    // Matched as a substring of why, so the case holds only a fragment of the refusal's text.
    const char* reason;  // a piece of the refusal's text
};

TEST(PlanCreate, RefusesWhatWouldTouchAnExistingPartition) {
    const DriveLayoutInformation four = Layout({{0, MiB, GiB, 0x0B},
                                                {1, MiB + GiB, GiB, 0x0C},
                                                {2, MiB + 2 * GiB, GiB, 0x0C},
                                                {3, MiB + 3 * GiB, GiB, 0x0C}});
    // Entry 3 is of type 0x27 at 10 GiB. A 20000 MB partition after entry 0 would run into it, so
    // the refusal follows the table, not just the shown free space.
    DriveLayoutInformation hiddenAfter0 = Layout({{0, MiB, GiB, 0x0B}, {3, 10 * GiB, 10 * GiB, 0x27}});
    DriveLayoutInformation wholeDisk = Layout({{0, 0, kDiskBytes, 0x0C}});
    wholeDisk.Kind = qv::dev::LayoutKind::WholeDiskFilesystem;
    std::snprintf(wholeDisk.WholeDiskFilesystem, sizeof wholeDisk.WholeDiskFilesystem, "vfat");
    // Entry 0 starts at sector 63, below 1 MiB, so the space in front of it lies inside it for a
    // partition placed at 1 MiB.
    DriveLayoutInformation early = Layout({{0, 63 * 512, GiB, 0x0B}});
    const RefusalCase cases[] = {
        {"-1 with entry 2 in use", ThreePrimaries(), -1, 1, "entry 2"},
        {"-2 with entry 2 in use", ThreePrimaries(), -2, 1, "entry 2"},
        {"-2 on an empty disk", Layout({}), -2, 1, "entry 0"},
        {"code 4 with four primaries", four, 4, 100, "slot code 4"},
        {"code 6", OneLogical(), 6, 100, "no usable"},
        {"code 8", OneLogical(), 8, 100, "no usable"},
        {"code -3", Layout({}), -3, 100, "no usable"},
        {"code 0 on a used entry 0", ThreePrimaries(), 0, 100, "entry 0 is in use"},
        {"code 1 when entry 1 is used", ThreePrimaries(), 1, 100, "entry 1 is in use"},
        {"code 3 over an existing extended partition", OneLogical(), 3, 100, "entry 3 is in use"},
        {"code 5 when a later logical drive follows",
         Layout({{0, MiB, GiB, 0x0B},
                 {3, 2 * GiB, 20 * GiB, 0x0F},
                 {4, 2 * GiB + MiB, GiB, 0x0B},
                 {5, 3 * GiB + MiB, GiB + MiB, 0x05},
                 {8, 3 * GiB + 2 * MiB, GiB, 0x0B}},
                12),
         5, 100, "entry 5"},
        {"a record past the last logical drive a layout holds", OneLogical(), qv::dev::kLayoutEntries - 3,
         100, "logical drives"},
        {"past the disk's end", Layout({{0, MiB, 60 * GiB, 0x0B}}), 1, 5000, "reaches past"},
        {"into a partition the scan does not show", hiddenAfter0, 1, 20000, "reaches past"},
        {"inside an early first partition", early, -1, 10, "inside entry 0"},
        {"over a whole-disk file system", wholeDisk, 1, 10, "without a partition table"},
        {"zero size", Layout({}), 0, 0, "at least 1 MB"},
        {"four primaries full, code 3 absent", four, 3, 10, "entry 3 is in use"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        DriveLayoutInformation after = Layout({{0, 7, 7, 7}});
        const DriveLayoutInformation untouched = after;
        std::string why;
        EXPECT_FALSE(Planned(qv::PlanCreatePartition(c.before, c.code, c.sizeMB, kDisk), &after, &why));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_EQ(after.PartitionEntry[0].StartingOffset, untouched.PartitionEntry[0].StartingOffset);
    }
}

TEST(PlanCreate, LargestSizeThatFitsIsAcceptedAndOneMoreIsNot) {
    // On an empty disk a first partition starts at 1 MiB and may run to the drive's end.
    const auto placed = qv::PlaceSlotCode(Layout({}), 0, kDisk);
    ASSERT_TRUE(placed.ok()) << placed.error().Message();
    const qv::Placement& p = *placed;
    // The largest size in whole MiB between start and limit; any remainder below 1 MiB is dropped,
    // so fit + 1 must be refused.
    const unsigned fit = unsigned((p.limitBytes - p.startBytes) / MiB);
    DriveLayoutInformation after;
    std::string why;
    EXPECT_TRUE(Planned(qv::PlanCreatePartition(Layout({}), 0, fit, kDisk), &after, &why)) << why;
    EXPECT_FALSE(Planned(qv::PlanCreatePartition(Layout({}), 0, fit + 1, kDisk), &after, &why));
    // A first logical drive sits 1 MiB into an extended partition that ends at the geometry size.
    const auto extended = qv::PlaceSlotCode(ThreePrimaries(), 3, kDisk);
    ASSERT_TRUE(extended.ok()) << extended.error().Message();
    const qv::Placement& l = *extended;
    EXPECT_EQ(l.startBytes, MiB + 30 * GiB + MiB);
    EXPECT_EQ(l.limitBytes, kGeometryBytes);
    EXPECT_EQ(l.entry, 4);
}

TEST(PlanCreate, NothingReachesPastWhatACapacityCheckFound) {
    qv::DiskExtent checked = kDisk;
    // 35 GiB and 123 sectors. Limits come from this value, not from the geometry, whenever it is
    // smaller.
    checked.capacityBytes = 35 * GiB + 123 * 512;  // where the last good probe ended
    // The largest partition ends at the found size, not at the drive's end.
    struct FitCase {
        const char* name;
        DriveLayoutInformation layout;
        int code;
        uint64_t start;
    };
    const FitCase fits[] = {
        {"first partition", Layout({}), 0, MiB},
        {"after three primaries, in a new extended partition", ThreePrimaries(), 3, MiB + 30 * GiB + MiB},
        {"second logical drive, past what the check found", OneLogical(), 5, MiB + 35 * GiB + 3 * MiB},
    };
    for (const FitCase& c : fits) {
        SCOPED_TRACE(c.name);
        const auto placed = qv::PlaceSlotCode(c.layout, c.code, checked);
        // Only the OneLogical case starts past the capacity (35 GiB + 3 MiB, against 35 GiB + 61.5
        // KiB). It must be refused as BeyondCapacity, with the size shown to one decimal.
        if (c.start >= checked.capacityBytes) {
            ASSERT_FALSE(placed.ok());
            EXPECT_EQ(placed.error().kind, qv::CreateRefusal::BeyondCapacity);
            EXPECT_EQ(
                placed.error().Message(),
                "a capacity check found that this drive holds only 35.0 GB; the space past it cannot take a "
                "partition");
            continue;
        }
        ASSERT_TRUE(placed.ok()) << placed.error().Message();
        const qv::Placement& p = *placed;
        EXPECT_EQ(p.startBytes, c.start);
        EXPECT_EQ(p.limitBytes, checked.capacityBytes);
        const unsigned fit = unsigned((p.limitBytes - p.startBytes) / MiB);
        DriveLayoutInformation after;
        std::string why;
        EXPECT_TRUE(Planned(qv::PlanCreatePartition(c.layout, c.code, fit, checked), &after, &why)) << why;
        // Likewise fit + 1 reaches one MiB past the found capacity and must be refused.
        EXPECT_FALSE(Planned(qv::PlanCreatePartition(c.layout, c.code, fit + 1, checked), &after, &why));
        // A new extended partition ends there too: no boot record is ever written past it.
        for (uint32_t i = 0; i < after.PartitionCount; ++i)
            EXPECT_LE(
                uint64_t(after.PartitionEntry[i].StartingOffset + after.PartitionEntry[i].PartitionLength),
                c.code == 5 && i == 3 ? kGeometryBytes : checked.capacityBytes)
                << i;
    }
}

TEST(SlotCodeEntry, FollowsWhereCreatePutsThePartition) {
    // Code 3 makes an extended partition whose first logical drive lands in entry 4. Code 5 puts
    // the next logical drive in entry 8, and code 9 in entry 12.
    const std::pair<int, int> cases[] = {{-1, 0}, {-2, 1}, {0, 0},  {1, 1}, {2, 2},
                                         {3, 4},  {5, 8},  {9, 12}, {4, 7}};
    for (auto [code, entry] : cases) EXPECT_EQ(qv::EntryOfSlotCode(code), entry) << code;
}

struct DeleteCase {
    const char* name;
    DriveLayoutInformation before;
    int entry;
    uint32_t count;
    // Entries that must come out empty and marked for rewriting.
    std::vector<int> cleared;
    // Entries whose StartingOffset must not change.
    std::vector<int> kept;
};

TEST(PlanDelete, ClearsTheEntryAndWhatPointedToIt) {
    DriveLayoutInformation twoLogical;
    std::string why;
    // Creating with code 5 on OneLogical gives a layout of 12 entries, with the link in entry 5
    // and the second logical drive in entry 8.
    ASSERT_TRUE(Planned(qv::PlanCreatePartition(OneLogical(), 5, 1000, kDisk), &twoLogical, &why)) << why;
    // An extended partition that another tool put in entry 1, with a data partition in entry 3.
    const DriveLayoutInformation containerIn1 = Layout({{0, MiB, GiB, 0x0B},
                                                        {1, 2 * GiB, 10 * GiB, 0x05},
                                                        {3, 20 * GiB, GiB, 0x0C},
                                                        {4, 2 * GiB + MiB, GiB, 0x0B}},
                                                       8);
    // Deleting a logical drive also clears what pointed to it: the link in entry 5 for entry 8,
    // and the extended partition itself (entry 3, or entry 1) when its only drive goes. The count
    // drops to the last group still used.
    const DeleteCase cases[] = {
        {"second logical drive", twoLogical, 8, 8, {8, 5}, {0, 1, 2, 3, 4}},
        {"first logical drive", OneLogical(), 4, 4, {4, 3}, {0, 1, 2}},
        {"a primary", ThreePrimaries(), 2, 4, {2}, {0, 1}},
        {"first logical drive, extended partition in entry 1", containerIn1, 4, 4, {4, 1}, {0, 3}},
    };
    for (const DeleteCase& c : cases) {
        SCOPED_TRACE(c.name);
        DriveLayoutInformation after;
        ASSERT_TRUE(Planned(qv::PlanDeletePartition(c.before, c.entry), &after, &why)) << why;
        EXPECT_EQ(after.PartitionCount, c.count);
        EXPECT_EQ(after.Signature, c.before.Signature);
        for (int i : c.cleared) {
            EXPECT_TRUE(after.PartitionEntry[i].IsEmpty()) << i;
            EXPECT_TRUE(after.PartitionEntry[i].RewritePartition) << i;
        }
        for (int i : c.kept)
            EXPECT_EQ(after.PartitionEntry[i].StartingOffset, c.before.PartitionEntry[i].StartingOffset) << i;
        const qv::Status valid = qv::dev::ValidateLayout(after, 512, kDiskBytes);
        EXPECT_TRUE(valid.ok()) << (valid ? "" : valid.error().Message());
    }
}

TEST(PlanDelete, RefusesWhatWouldLoseAPartitionOrIsNone) {
    DriveLayoutInformation twoLogical;
    std::string why;
    ASSERT_TRUE(Planned(qv::PlanCreatePartition(OneLogical(), 5, 1000, kDisk), &twoLogical, &why)) << why;
    // Only the last partition may go: deleting entry 4, 2 or 0 would leave a later entry behind.
    // Container slots 3 and 5 are not partitions, 6 is empty, and -1 and 12 lie outside the 12
    // entries.
    const std::pair<int, const char*> cases[] = {
        {4, "entry 5 follows"},
        {2, "entry 4 follows"},  // a primary that logical drives follow
        {0, "entry 1 follows"},
        {3, "not a partition"},
        {5, "not a partition"},
        {6, "holds no partition"},
        {-1, "not in the drive's layout"},
        {12, "not in the drive's layout"},
    };
    for (auto [entry, reason] : cases) {
        DriveLayoutInformation after;
        EXPECT_FALSE(Planned(qv::PlanDeletePartition(twoLogical, entry), &after, &why)) << entry;
        EXPECT_NE(why.find(reason), std::string::npos) << entry << ": " << why;
    }
    // A damaged table whose slot for the link holds a partition: clearing that slot would lose it.
    DriveLayoutInformation damaged = twoLogical;
    // Entry 5 is the link to entry 8. Giving it a data type makes the table damaged, and deleting
    // entry 8 is then refused rather than clearing that slot.
    damaged.PartitionEntry[5].PartitionType = 0x0C;
    DriveLayoutInformation after;
    EXPECT_FALSE(Planned(qv::PlanDeletePartition(damaged, 8), &after, &why));
    EXPECT_NE(why.find("damaged"), std::string::npos) << why;
}

TEST(PlanInitialize, FourClearedEntries) {
    // The identifier passed in becomes the Signature unchanged, and all four primary entries are
    // left empty and marked for rewriting.
    const DriveLayoutInformation l = qv::PlanInitializeDrive(0x1234ABCD);
    EXPECT_EQ(l.PartitionCount, 4u);
    EXPECT_EQ(l.Signature, 0x1234ABCDu);
    // Every initialised drive gets an identifier of its own, never 0: PARTUUIDs are made of it.
    EXPECT_NE(qv::NewDiskIdentifier(), 0u);
    // Two calls in a row must give different identifiers.
    EXPECT_NE(qv::NewDiskIdentifier(), qv::NewDiskIdentifier());
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(l.PartitionEntry[i].IsEmpty());
        EXPECT_TRUE(l.PartitionEntry[i].RewritePartition);
    }
}

}  // namespace
