// The same format through a real loop device and the partition node the kernel makes for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "engine/device/device.h"
#include "engine/device/error.h"
#include "engine/letters.h"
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
        qv::LetterTable::Instance().SetMachineDisks(std::vector<std::string>{loop});
        disk.SetMessageSink(&messages);
    }
    void TearDown() override {
        if (!mountPoint.empty()) umount2(mountPoint.c_str(), MNT_DETACH);
        // Partitions added to a loop device outlive its detach: drop ours for the next user.
        if (!loop.empty()) RunCommand("partx -d " + loop + "; losetup -d " + loop);
        qv::LetterTable::Instance().SetMachineDisks(std::nullopt);
    }
    dev::VolumeLocation LetterVolume(uint64_t start) {
        for (const auto& v : qv::LetterTable::Instance().Volumes())
            if (v.where.drivePath == loop && v.where.startBytes == start) return v.where;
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
    const dev::VolumeLocation volume = LetterVolume(kStart);
    ASSERT_TRUE(volume.Known());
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
    EXPECT_TRUE(dev::GetDiskFreeSpace(volume, &total, &freeBytes));
    EXPECT_GT(total, 600ull << 20);
    EXPECT_GT(freeBytes, 0u);
}

// A loop device over an image for one test, detached at its end.
class ScopedLoop {
  public:
    explicit ScopedLoop(const std::string& image) {
        const RunResult r = RunCommand("losetup -f --show " + image);
        if (r.status == 0) path = r.output.substr(0, r.output.find('\n'));
    }
    ~ScopedLoop() {
        if (!path.empty()) RunCommand("losetup -d " + path);
    }
    std::string path;
};

// The offset pattern of MakeImage, written through the target's own path (so that a loop
// device's cache agrees with its file) and flushed.
void FillPattern(const std::string& path, uint64_t bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    std::vector<uint8_t> buf(1 << 20);
    for (uint64_t off = 0; off < bytes; off += buf.size()) {
        for (size_t i = 0; i < buf.size(); ++i) buf[i] = uint8_t((off + i) * 131 / 7 + 1);
        ASSERT_EQ(pwrite(fd, buf.data(), buf.size(), off_t(off)), ssize_t(buf.size()));
    }
    EXPECT_EQ(fsync(fd), 0);
    close(fd);
}

// A full format of a whole target (an image or a loop device) as one bare volume.
int FullFormat(const std::string& target, uint64_t bytes, bool zeroOffload, RecordingProgress* progress,
               RecordingMessages* messages, const std::atomic<bool>* stop = nullptr) {
    dev::OpenOptions o;
    o.zeroOffload = zeroOffload;
    auto volume = dev::OpenVolumeDevice(target, o);
    if (!volume) return -1;
    dev::PartitionInformation part;
    part.PartitionLength = int64_t(bytes);
    dev::DiskGeometry geometry{0, 12, 255, 63, 512};
    CPhysicalDisk disk;
    disk.SetMessageSink(messages);
    disk.SetCancelFlag(stop);
    return disk.StartFormat(*volume, "SAME", &part, &geometry, false, 0, progress);
}

// How much of [off, off + len) of a file the page cache holds.
uint64_t CachedBytes(const std::string& path, uint64_t off, uint64_t len) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return UINT64_MAX;
    void* map = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, off_t(off));
    close(fd);
    if (map == MAP_FAILED) return UINT64_MAX;
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident((len + page - 1) / page);
    uint64_t cached = UINT64_MAX;
    if (mincore(map, len, resident.data()) == 0)
        cached =
            uint64_t(std::count_if(resident.begin(), resident.end(), [](unsigned char c) { return c & 1; })) *
            page;
    munmap(map, len);
    return cached;
}

// The zeroing command and written zeros are two ways to the same bytes, on a file (holes) and on
// a loop device (its own zeroing); the clearing runs to the volume's last byte either way.
// Written zeros leave the file's page cache as they reach the disk: hundreds of megabytes of them
// there would push out everything else and slow the rest of the clearing to a crawl.
TEST(ClearingTheDataArea, ZeroingAndWritingLeaveTheSameBytes) {
    SetClockForTesting(FixedClock);
    TempDir dir;
    const std::string img = dir.File("same.img");
    const uint64_t bytes = 320ull << 20;
    MakeImage(img, bytes);
    for (const bool onLoop : {false, true}) {
        SCOPED_TRACE(onLoop ? "loop device" : "image file");
        if (onLoop && !IsRoot()) continue;
        std::unique_ptr<ScopedLoop> loop;
        if (onLoop) {
            loop = std::make_unique<ScopedLoop>(img);
            ASSERT_FALSE(loop->path.empty());
        }
        const std::string target = onLoop ? loop->path : img;
        uint64_t hash[2] = {0, 0};
        for (const bool offload : {false, true}) {
            FillPattern(target, bytes);
            RecordingProgress progress;
            RecordingMessages messages;
            ASSERT_EQ(FullFormat(target, bytes, offload, &progress, &messages), 0)
                << ::testing::PrintToString(messages.Texts());
            EXPECT_EQ(progress.positions.back(), 0);
            if (!offload) {
                EXPECT_LT(CachedBytes(img, 64 << 20, bytes - (64 << 20)), 16u << 20);
            }
            RunCommand("sync");
            hash[offload] = HashOutside(img, 0, 0);
            const auto tail = ReadBytes(img, bytes - (1 << 20), 1 << 20);
            EXPECT_EQ(std::count(tail.begin(), tail.end(), 0), 1 << 20) << (offload ? "offload" : "writes");
        }
        EXPECT_EQ(hash[0], hash[1]);
    }
    SetClockForTesting(nullptr);
}

// Stop ends the clearing of a loop device within a piece or two, with the volume's file system
// complete and the rest of the data area as it was.
TEST(ClearingTheDataArea, StopEndsItOnALoopDevice) {
    if (!IsRoot()) GTEST_SKIP() << "loop devices need root";
    TempDir dir;
    const std::string img = dir.File("stop.img");
    const uint64_t bytes = 320ull << 20;
    MakeImage(img, bytes, true);
    ScopedLoop loop(img);
    ASSERT_FALSE(loop.path.empty());
    std::vector<uint8_t> tailPattern(4096);
    for (size_t i = 0; i < tailPattern.size(); ++i)
        tailPattern[i] = uint8_t((bytes - 4096 + i) * 131 / 7 + 1);
    for (const bool offload : {true, false}) {
        SCOPED_TRACE(offload ? "offload" : "writes");
        RecordingProgress progress;
        RecordingMessages messages;
        std::atomic<bool> stop{false};
        progress.onPos = [&](int) {
            if (progress.positions.size() == 3) stop = true;
        };
        ASSERT_EQ(FullFormat(loop.path, bytes, offload, &progress, &messages, &stop), 0)
            << ::testing::PrintToString(messages.Texts());
        EXPECT_LT(progress.positions.size(), 6u);
        EXPECT_EQ(progress.positions.back(), 0);
        RunCommand("sync");
        EXPECT_EQ(ReadBytes(img, bytes - 4096, 4096), tailPattern);
        const RunResult fsck = RunCommand("fsck.fat -n " + loop.path);
        EXPECT_EQ(fsck.status, 0) << fsck.output;
    }
}

// A flush that succeeds says nothing of where the medium keeps the bytes. An image file, or a
// loop device's file, cut short during a full format loses the file system written before the
// clearing: the format reads its structures back from the medium and fails, never "complete".
TEST(ClearingTheDataArea, AFileCutShortMeanwhileFailsTheFormat) {
    for (const bool onLoop : {false, true}) {
        SCOPED_TRACE(onLoop ? "loop device" : "image file");
        if (onLoop && !IsRoot()) continue;
        TempDir dir;
        const std::string img = dir.File("cut.img");
        const uint64_t bytes = 128ull << 20;
        MakeImage(img, bytes);
        std::unique_ptr<ScopedLoop> loop;
        if (onLoop) {
            loop = std::make_unique<ScopedLoop>(img);
            ASSERT_FALSE(loop->path.empty());
        }
        RecordingProgress progress;
        RecordingMessages messages;
        progress.onPos = [&](int) {
            if (progress.positions.size() == 2) {
                EXPECT_EQ(truncate(img.c_str(), 0), 0);
            }
        };
        EXPECT_EQ(FullFormat(onLoop ? loop->path : img, bytes, false, &progress, &messages), 1);
        EXPECT_EQ(messages.Texts(),
                  (std::vector<std::string>{
                      "The boot sector at byte 0 reads back otherwise than it was written",
                      "The FAT32 file system was written, but the medium does not give it back as it was "
                      "written: the volume holds no usable file system"}));
    }
}

}  // namespace
