// Failure chains through a fault-injecting device, and Stop during a full format.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/device/device.h"
#include "engine/device/error.h"
#include "engine/letters.h"
#include "engine/physicaldisk.h"
#include "engine/scan.h"
#include "faultdevice.h"
#include "testutil.h"

using namespace qv;
using namespace qvtest;

namespace {

// A 512 MiB drive image with one partition at 1 MiB, known to the letter table.
class FaultFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        img = dir.File("drive.img");
        MakeImage(img, 512ull << 20, true);
        auto drive = dev::OpenDriveDevice(img);
        dev::DriveLayoutInformation layout;
        layout.PartitionCount = 4;
        layout.PartitionEntry[0] = {kStart, kLength, 2048, 1, dev::kTypeFat32Lba, false, true, true};
        ASSERT_TRUE(drive->SetLayout(layout)) << drive->LayoutError();
        qv::LetterTable::Instance().SetMachineDisks(std::vector<std::string>{});
        qv::LetterTable::Instance().RegisterImage(img);
        for (const auto& v : qv::LetterTable::Instance().Volumes())
            if (v.where.drivePath.find(img.substr(img.rfind('/'))) != std::string::npos) volumePath = v.where;
        ASSERT_TRUE(volumePath.Known());
        disk.SetMessageSink(&messages);
        disk.SetDeviceProvider(&provider);
    }
    int Format(bool quick = true) {
        if (disk.OpenDrive(img)) return -1;
        return disk.FormatPartition(volumePath, "", 0, quick, &progress, nullptr);
    }
    static constexpr int64_t kStart = 1 << 20, kLength = 400ll << 20;
    TempDir dir;
    std::string img;
    dev::VolumeLocation volumePath;
    Faults faults;
    FaultyProvider provider{&faults};
    RecordingMessages messages;
    RecordingProgress progress;
    CPhysicalDisk disk;
};

const std::string kEio = dev::SystemErrorText(EIO);
const std::string kReadBack =
    "The FAT32 file system was written, but the medium does not give it back as it was written: the "
    "volume holds no usable file system";

struct ChainCase {
    const char* name;
    Faults faults;
    std::vector<std::string> chain;
};

TEST_F(FaultFixture, EachFailureShowsItsWholeChain) {
    const ChainCase cases[] = {
        {"boot sector",
         {.failWrite = 1},
         {kEio, "Fat32WriteBootSector#WriteFile1 Failed", "Fat32WriteBootSector() failed!",
          "Error in StartFormat"}},
        {"backup boot sector",
         {.failWrite = 2},
         {kEio, "Fat32WriteBootSector#WriteFile2 Failed", "Fat32WriteBootSector() failed!",
          "Error in StartFormat"}},
        {"fsinfo short",
         {.shortWrite = 3},
         {kEio, "Fat32WriteFsInfo#WriteFile Failed", "Fat32WriteFsInfo() failed!", "Error in StartFormat"}},
        {"first fat sector",
         {.failWrite = 4},
         {kEio, "Fat32WriteFAT#WriteFile1 Failed", "Fat32WriteFAT()1 failed!", "Error in StartFormat"}},
        // A FAT chunk that comes back short leaves a stale tail: a failure like any other.
        {"fat chunk short",
         {.shortWrite = 5},
         {kEio, "Fat32WriteFAT#WriteFile2 Failed", "Fat32WriteFAT()1 failed!", "Error in StartFormat"}},
        {"old signatures",
         {.refuseWipe = true},
         {kEio, "Error in erasing the old signatures in the volume", "Error in StartFormat"}},
        {"lock refused",
         {.refuseLock = true},
         {dev::SystemErrorText(EBUSY), "FSCTL_LOCK_VOLUME failed!", "Error in StartFormat"}},
        // A write the medium lost (it said yes, and kept nothing) shows when the structures are
        // read back from the medium: no success either.
        {"backup boot sector lost",
         {.loseWrite = 2},
         {"The backup boot sector at byte 3072 reads back otherwise than it was written", kReadBack,
          "Error in StartFormat"}},
        {"first FAT sector lost",
         {.loseWrite = 4},
         {"The first sector of a FAT at byte 16384 reads back otherwise than it was written", kReadBack,
          "Error in StartFormat"}},
        // Every byte was handed over, but the medium did not take them: no success.
        {"flush to the medium fails",
         {.failFlush = true},
         {kEio, "Error in flushing the volume", "Error in StartFormat"}},
        {"geometry refused", {.refuseGeometry = true}, {"No medium in the drive"}},
    };
    for (const ChainCase& c : cases) {
        // What the last case wrote goes, so that a lost write leaves other bytes than the format's.
        MakePattern(img, kStart, 1 << 20);
        faults = c.faults;
        messages.chain.clear();
        const int rc = Format();
        EXPECT_NE(rc, 0) << c.name;
        EXPECT_EQ(messages.Texts(), c.chain) << c.name;
        // A chain that starts with the system's text for an error shows it with the error icon.
        const bool systemText = c.chain[0] == kEio || c.chain[0] == dev::SystemErrorText(EBUSY);
        EXPECT_EQ(messages.chain.empty() ? MsgIcon::Warning : messages.chain.front().first,
                  systemText ? MsgIcon::Error : MsgIcon::Warning)
            << c.name;
    }
}

TEST_F(FaultFixture, FailuresBeforeTheLockWriteNothing) {
    const uint64_t before = HashOutside(img, 0, 0);
    // A refused lock, a layout that cannot be read, an entry outside the layout, a label FAT
    // cannot hold: all stop before the first byte.
    faults.refuseLock = true;
    EXPECT_EQ(Format(), 1);
    faults = {};

    ASSERT_FALSE(disk.OpenDrive(img));
    faults.refuseLayout = true;
    messages.chain.clear();
    EXPECT_EQ(disk.FormatPartition(volumePath, "", 0, true, &progress, nullptr), 1);
    EXPECT_EQ(messages.Texts(), (std::vector<std::string>{kEio, "Error in IOCTL_DISK_GET_DRIVE_LAYOUT"}));
    EXPECT_TRUE(disk.IsOpen());  // a failure before the volume opens leaves the drive open
    faults = {};

    for (int entry : {-1, 1, 4, 40}) {
        ASSERT_FALSE(disk.OpenDrive(img));
        messages.chain.clear();
        EXPECT_EQ(disk.FormatPartition(volumePath, "", entry, true, &progress, nullptr), 1) << entry;
        EXPECT_EQ(messages.chain.size(), 1u) << entry;
    }
    ASSERT_FALSE(disk.OpenDrive(img));
    EXPECT_EQ(disk.FormatPartition(volumePath, "BAD:LABEL", 0, true, &progress, nullptr), 1);
    EXPECT_EQ(faults.writes, 0);
    EXPECT_EQ(HashOutside(img, 0, 0), before);
}

TEST_F(FaultFixture, TheFormatIsFlushedAfterItsLastWrite) {
    for (const bool quick : {true, false}) {
        SCOPED_TRACE(quick ? "quick" : "full");
        faults = {};
        ASSERT_EQ(Format(quick), 0) << ::testing::PrintToString(messages.Texts());
        EXPECT_GE(faults.flushes, 1);
        EXPECT_EQ(faults.writesBeforeFlush, faults.writes);
    }
}

TEST_F(FaultFixture, OpenDriveFailures) {
    EXPECT_TRUE(disk.OpenDrive(dir.File("missing.img")));
    EXPECT_EQ(messages.Texts(), std::vector<std::string>{"Unable to open " + dir.File("missing.img")});
    EXPECT_FALSE(disk.IsOpen());
    messages.chain.clear();
    MakeImage(dir.File("empty.img"), 0);
    EXPECT_TRUE(disk.OpenDrive(dir.File("empty.img")));
    EXPECT_EQ(messages.Texts(), std::vector<std::string>{"No medium in the drive"});

    // A card reader without a card may refuse the open itself: that is no medium too, for the
    // command and for the scan.
    messages.chain.clear();
    faults.openError = ENOMEDIUM;
    EXPECT_TRUE(disk.OpenDrive(img));
    EXPECT_EQ(messages.Texts(), std::vector<std::string>{"No medium in the drive"});
    qv::ScanOptions options;
    options.provider = &provider;
    const auto scan = ScanDriveMap(img, options, messages);
    ASSERT_FALSE(scan.ok());
    EXPECT_EQ(scan.error().Message(), "No medium in the drive");
}

TEST(OpenDevice, RefusesWhatIsNeitherABlockDeviceNorAFileAtOnce) {
    TempDir dir;
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // Opening a FIFO for reading would wait for a writer forever; each of these must come back.
    for (const std::string& path : {fifo, dir.File(""), std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        for (const bool readOnly : {true, false}) {
            dev::OpenOptions o;
            o.readOnly = readOnly;
            EXPECT_EQ(dev::OpenDriveDevice(path, o), nullptr);
            EXPECT_EQ(dev::LastError(), ENOTBLK);
            EXPECT_EQ(dev::OpenVolumeDevice(path, o), nullptr);
            EXPECT_EQ(dev::LastError(), ENOTBLK);
        }
        RecordingMessages messages;
        CPhysicalDisk disk;
        disk.SetMessageSink(&messages);
        EXPECT_TRUE(disk.OpenDrive(path));
        EXPECT_EQ(messages.Texts(),
                  (std::vector<std::string>{dev::NotADriveText(path), "Unable to open " + path}));
    }
}

// Written zeros one write at a time (the fault device has no zeroing command): once the flag is
// set, not one more write reaches the volume, the file system's finishing included.
TEST_F(FaultFixture, NoWriteStartsOnceStopIsSet) {
    std::atomic<bool> stop{false};
    disk.SetCancelFlag(&stop);
    int writesAtStop = -1;
    progress.onPos = [&](int) {
        if (progress.positions.size() == 6 && !stop) {
            stop = true;
            writesAtStop = faults.writes;
        }
    };
    ASSERT_EQ(Format(false), 0) << ::testing::PrintToString(messages.Texts());
    ASSERT_GT(writesAtStop, 0);
    EXPECT_EQ(faults.writes, writesAtStop);
    EXPECT_EQ(progress.pos, 0);
}

TEST_F(FaultFixture, StopDuringFullFormat) {
    disk.SetDeviceProvider(nullptr);  // the real device, with the zeroing offload
    std::atomic<bool> stop{false};
    disk.SetCancelFlag(&stop);
    progress.onPos = [this, &stop](int) {
        if (progress.positions.size() == 4) stop = true;
    };
    ASSERT_EQ(Format(false), 0) << ::testing::PrintToString(messages.Texts());
    EXPECT_TRUE(messages.chain.empty());
    EXPECT_EQ(progress.pos, 0);
    EXPECT_LT(progress.positions.size(), 8u);  // it stopped well before the 400 MiB were cleared
    // The volume was unlocked: another exclusive user can have it now.
    auto again = dev::OpenVolumeAt(volumePath);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->Lock());
    // And it already holds a complete file system.
    const std::string part = dir.File("part.img");
    ASSERT_EQ(
        RunCommand("dd if=" + img + " of=" + part + " bs=1M skip=1 count=400 conv=sparse status=none").status,
        0);
    const RunResult fsck = RunCommand("fsck.fat -n " + part);
    EXPECT_EQ(fsck.status, 0) << fsck.output;
}

}  // namespace
