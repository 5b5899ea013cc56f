// A format over another file system or a swap area: afterwards blkid and wipefs find the new FAT32
// volume and nothing else, the reserved sectors keep every byte the layout does not write but the
// old magic, and a whole-drive image scans as the FAT32 volume it now is.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/device/device.h"
#include "engine/letters.h"
#include "engine/physicaldisk.h"
#include "engine/present.h"
#include "engine/scan.h"
#include "testutil.h"

using namespace qv;
using namespace qvtest;

namespace {

constexpr uint64_t MiB = 1 << 20;

struct OldContents {
    const char* name;
    const char* make;  // the command that puts it on a file or device, which follows
    uint64_t magicOffset, magicBytes;
};
const OldContents kOld[] = {
    {"ext4", "mkfs.ext4 -q -F ", 0x438, 2},  // the superblock's 0xEF53 sits in reserved sector 2
    {"swap", "mkswap -q ", 4096 - 10, 10},   // "SWAPSPACE2" ends the first page, reserved sector 7
};

enum class Target { BareImage, ImagePartition, LoopPartition };

// The bytes of a file or device.
std::vector<uint8_t> Bytes(const std::string& path, uint64_t offset, size_t n) {
    return ReadBytes(path, offset, n);
}

class OverOldContents : public ::testing::Test {
  protected:
    void SetUp() override { SetClockForTesting(FixedClock); }
    void TearDown() override {
        SetClockForTesting(nullptr);
        if (!loop.empty()) {
            RunCommand("partx -d " + loop);
            RunCommand("losetup -d " + loop);
        }
        qv::LetterTable::Instance().SetMachineDisks(std::nullopt);
    }

    // Lays out the target, puts the old contents on it and formats it as the product does.
    // Returns the path blkid and wipefs can look at, and where the volume lies in the image.
    std::string FormatOver(const OldContents& old, Target target, uint64_t* start) {
        image = dir.File("drive.img");
        MakeImage(image, 300 * MiB, true);
        *start = 0;
        if (target == Target::BareImage) {
            EXPECT_EQ(RunCommand(old.make + image).status, 0);
            before = Bytes(image, 0, 64 * 1024);
            auto volume = dev::OpenVolumeDevice(image);
            dev::PartitionInformation part;
            part.PartitionLength = int64_t(volume->LengthBytes());
            dev::DiskGeometry geometry{0, 12, 255, 63, 512};
            CPhysicalDisk disk;
            disk.SetMessageSink(&messages);
            EXPECT_EQ(disk.StartFormat(*volume, "NEW", &part, &geometry, true, 0, nullptr), 0)
                << ::testing::PrintToString(messages.Texts());
            return image;
        }
        *start = MiB;
        std::string drive = image, node;
        if (target == Target::LoopPartition) {
            const RunResult r = RunCommand("losetup -f --show " + image);
            EXPECT_EQ(r.status, 0) << r.output;
            drive = loop = r.output.substr(0, r.output.find('\n'));
            RunCommand("partx -d " + loop);  // whatever a previous user of the device left
        }
        {
            auto d = dev::OpenDriveDevice(drive);
            dev::DriveLayoutInformation layout;
            layout.PartitionCount = 4;
            layout.PartitionEntry[0] = {
                int64_t(MiB), int64_t(200 * MiB), 2048, 1, dev::kTypeFat32Lba, false, true, true};
            EXPECT_TRUE(d && d->SetLayout(layout));
        }
        if (target == Target::LoopPartition) {
            node = loop + "p1";
            EXPECT_EQ(RunCommand(old.make + node).status, 0);
            RunCommand("sync");
            qv::LetterTable::Instance().SetMachineDisks(std::vector<std::string>{loop});
        } else {
            // The tools take no offset: the old contents are made on a file and copied in.
            const std::string part = dir.File("part.img");
            MakeImage(part, 200 * MiB);
            EXPECT_EQ(RunCommand(old.make + part).status, 0);
            EXPECT_EQ(RunCommand("dd if=" + part + " of=" + image + " bs=1M seek=1 conv=notrunc status=none")
                          .status,
                      0);
            qv::LetterTable::Instance().SetMachineDisks(std::vector<std::string>{});
            qv::LetterTable::Instance().RegisterImage(image);
        }
        before = Bytes(image, MiB, 64 * 1024);
        dev::VolumeLocation letter;
        for (const auto& v : qv::LetterTable::Instance().Volumes())
            // The image registered for an earlier target stays known: the loop device's volume
            // is the one on the loop device.
            if (v.where.startBytes == MiB &&
                (target == Target::LoopPartition ? v.where.drivePath == drive
                                                 : v.where.drivePath.find("/drive.img") != std::string::npos))
                letter = v.where;
        EXPECT_TRUE(letter.Known());
        CPhysicalDisk disk;
        disk.SetMessageSink(&messages);
        EXPECT_FALSE(disk.OpenDrive(drive));
        EXPECT_EQ(disk.FormatPartition(letter, "NEW", 0, true, nullptr, nullptr), 0)
            << ::testing::PrintToString(messages.Texts());
        if (target == Target::LoopPartition) return node;
        // blkid takes a window of a file, wipefs does not: a copy of the partition for wipefs.
        const std::string copy = dir.File("copy.img");
        EXPECT_EQ(RunCommand("dd if=" + image + " of=" + copy + " bs=1M skip=1 count=200 status=none").status,
                  0);
        return copy;
    }

    TempDir dir;
    std::string image, loop;
    std::vector<uint8_t> before;
    RecordingMessages messages;
};

TEST_F(OverOldContents, OnlyTheNewVolumeIsFound) {
    for (const Target target : {Target::BareImage, Target::ImagePartition, Target::LoopPartition}) {
        for (const OldContents& old : kOld) {
            const char* where = target == Target::BareImage        ? "bare image"
                                : target == Target::ImagePartition ? "image partition"
                                                                   : "loop partition";
            SCOPED_TRACE(std::string(old.name) + " on a " + where);
            if (target == Target::LoopPartition && !IsRoot()) GTEST_SKIP() << "loop devices need root";
            uint64_t start = 0;
            const std::string volume = FormatOver(old, target, &start);
            ASSERT_FALSE(HasFailure());
            RunCommand("sync");

            // blkid is certain (exit 0, not 8 for an ambivalent result) and wipefs finds only vfat.
            const RunResult blkid = RunCommand("blkid -p -o value -s TYPE " + volume);
            EXPECT_EQ(blkid.status, 0) << blkid.output;
            EXPECT_EQ(blkid.output, "vfat\n");
            const RunResult wipefs = RunCommand("wipefs --noheadings --output TYPE " + volume);
            EXPECT_EQ(wipefs.output, "vfat\nvfat\nvfat\n");
            const RunResult fsck = RunCommand("fsck.fat -n " + volume);
            EXPECT_EQ(fsck.status, 0) << fsck.output;

            // The reserved sectors the layout does not write keep their old bytes; only the old
            // magic is gone. Sectors 0, 1 and 6 are the boot sector, FSInfo and the backup.
            const std::vector<uint8_t> after = Bytes(image, start, before.size());
            ASSERT_EQ(after.size(), before.size());
            for (size_t i = 0; i < 32 * 512; ++i) {
                if (i / 512 == 0 || i / 512 == 1 || i / 512 == 6) continue;
                const bool magic = i >= old.magicOffset && i < old.magicOffset + old.magicBytes;
                ASSERT_EQ(after[i], magic ? 0 : before[i]) << "byte " << i;
            }
            if (target == Target::LoopPartition) {
                RunCommand("partx -d " + loop);
                RunCommand("losetup -d " + loop);
                loop.clear();
            }
        }
    }
}

// A whole-drive image that held ext4 is, once formatted, the FAT32 volume the scan shows, not
// free space to create a partition in.
TEST_F(OverOldContents, WholeDriveImageScansAsTheNewVolume) {
    uint64_t start = 0;
    FormatOver(kOld[0], Target::BareImage, &start);
    qv::LetterTable::Instance().SetMachineDisks(std::vector<std::string>{});
    qv::LetterTable::Instance().RegisterImage(image);
    const auto scan = ScanDriveMap(image, {}, messages);
    ASSERT_TRUE(scan.ok()) << scan.error().Message();
    const std::vector<MapRegion>& regions = *scan;
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_EQ(qv::RegionLabel(regions[0]).substr(1), ": FAT32");
    EXPECT_EQ(regions[0].endBytes, 300 * MiB);
    EXPECT_FALSE(regions[1].creatable);
}

}  // namespace
