// The same format through a real loop device and the partition node the kernel makes for it.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include "engine/device/device.h"
#include "engine/device/error.h"
#include "engine/device/letters.h"
#include "engine/physicaldisk.h"
#include "testutil.h"

using namespace qv;
using namespace qvtest;

namespace {

class LoopDrive : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!IsRoot()) GTEST_SKIP() << "loop devices need root";
        img = dir.File("loop.img");
        MakeImage(img, 1ull << 30, true);
        const RunResult r = RunCommand("losetup -f --show " + img);
        ASSERT_EQ(r.status, 0) << r.output;
        loop = r.output.substr(0, r.output.find('\n'));
        dev::LetterTable::Instance().SetMachineDisks(std::vector<std::string>{loop});
        disk.SetMessageSink(&messages);
    }
    void TearDown() override {
        if (!mountPoint.empty()) umount2(mountPoint.c_str(), MNT_DETACH);
        // Partitions added to a loop device outlive its detach: drop ours for the next user.
        if (!loop.empty()) RunCommand("partx -d " + loop + "; losetup -d " + loop);
        dev::LetterTable::Instance().SetMachineDisks(std::nullopt);
    }
    std::string LetterPath(uint64_t start) {
        for (const auto& v : dev::LetterTable::Instance().Volumes())
            if (v.drivePath == loop && v.startBytes == start) return std::string("\\\\.\\") + v.letter + ":";
        return {};
    }
    static constexpr int64_t kStart = 1 << 20, kLength = 700ll << 20;
    TempDir dir;
    std::string img, loop, mountPoint;
    RecordingMessages messages;
    RecordingProgress progress;
    CPhysicalDisk disk;
};

TEST_F(LoopDrive, FormatsThePartitionAndNothingElse) {
    {
        auto drive = dev::OpenDriveDevice(loop);
        ASSERT_TRUE(drive);
        dev::DriveLayoutInformation layout;
        layout.PartitionCount = 4;
        layout.PartitionEntry[0] = {kStart, kLength, 2048, 1, dev::kTypeFat32Lba, false, true, true};
        ASSERT_TRUE(drive->SetLayout(layout)) << drive->LayoutError();
    }
    // The kernel learned of the partition from us; its node is there at once.
    ASSERT_TRUE(std::filesystem::exists(loop + "p1"));
    const std::string volume = LetterPath(kStart);
    ASSERT_FALSE(volume.empty());
    const uint64_t outside = HashOutside(img, kStart, kStart + kLength);

    ASSERT_FALSE(disk.OpenDrive(loop));
    ASSERT_EQ(disk.FormatPartition(volume, "LOOPVOL", 0, false, &progress, nullptr), 0)
        << ::testing::PrintToString(messages.Texts());
    const RunResult fsck = RunCommand("fsck.fat -n " + loop + "p1");
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    const RunResult blkid = RunCommand("blkid -p -o export " + loop + "p1");
    EXPECT_NE(blkid.output.find("LABEL=LOOPVOL"), std::string::npos) << blkid.output;
    EXPECT_NE(blkid.output.find("VERSION=FAT32"), std::string::npos) << blkid.output;
    RunCommand("sync");
    EXPECT_EQ(HashOutside(img, kStart, kStart + kLength), outside);

    // Mounted, the volume cannot be locked: the chain ends there and nothing is written. (This
    // kernel mounts no FAT, so the mounted file system is an ext2 made for the purpose.)
    ASSERT_EQ(RunCommand("mkfs.ext2 -q -F " + loop + "p1").status, 0);
    mountPoint = dir.File("mnt");
    std::filesystem::create_directory(mountPoint);
    ASSERT_EQ(mount((loop + "p1").c_str(), mountPoint.c_str(), "ext2", 0, nullptr), 0) << strerror(errno);
    const auto bootBefore = ReadBytes(loop + "p1", 0, 4096);
    messages.chain.clear();
    ASSERT_FALSE(disk.OpenDrive(loop));
    EXPECT_EQ(disk.FormatPartition(volume, "OTHER", 0, true, &progress, nullptr), 1);
    EXPECT_EQ(messages.Texts(),
              (std::vector<std::string>{dev::SystemErrorText(EBUSY), loop + "p1 is mounted on " + mountPoint,
                                        "FSCTL_LOCK_VOLUME failed!", "Error in StartFormat"}));
    EXPECT_EQ(ReadBytes(loop + "p1", 0, 4096), bootBefore);
    // Free space of a mounted volume comes from the mounted file system itself.
    uint64_t total = 0, freeBytes = 0;
    EXPECT_TRUE(dev::GetDiskFreeSpace(volume.substr(4), &total, &freeBytes));
    EXPECT_GT(total, 600ull << 20);
    EXPECT_GT(freeBytes, 0u);
}

}  // namespace
