// Formats of image files checked by tools nobody here wrote: fsck.fat, mtools, blkid.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/device/device.h"
#include "engine/letters.h"
#include "engine/physicaldisk.h"
#include "testutil.h"

using namespace qv;
using namespace qvtest;

namespace {

struct FormatCase {
    const char* name;
    uint64_t bytes;
    uint32_t sectorBytes;
    bool quick;
    bool pattern;  // fill the image first, to see what the format keeps
    bool zeroOffload;
    const char* label;
};

const FormatCase kFormats[] = {
    {"quick_300M", 300ull << 20, 512, true, true, true, "DATA"},
    {"full_1G_writes", 1ull << 30, 512, false, true, false, ""},
    {"full_1G_offload", 1ull << 30, 512, false, true, true, "OFFLOAD"},
    {"full_1G_4Kn", 1ull << 30, 4096, false, true, false, "FOURK"},
    {"quick_64G_sparse", 64ull << 30, 512, true, false, true, "BIG"},
};

// Formats a whole image file as one bare volume, the way `quorvane-cli format IMAGE` does.
int FormatBareImage(const std::string& img, uint64_t bytes, uint32_t sectorBytes, bool zeroOffload,
                    const std::string& label, bool quick, RecordingMessages* messages,
                    RecordingProgress* progress) {
    dev::OpenOptions o;
    o.imageSectorBytes = sectorBytes;
    o.zeroOffload = zeroOffload;
    auto volume = dev::OpenVolumeDevice(img, o);
    if (!volume) return -1;
    dev::PartitionInformation part;
    part.PartitionLength = int64_t(bytes);
    dev::DiskGeometry geometry{0, 12, 255, 63, sectorBytes};
    CPhysicalDisk disk;
    if (messages) disk.SetMessageSink(messages);
    return disk.StartFormat(*volume, label, &part, &geometry, quick, 0, progress);
}

class FormatImage : public ::testing::TestWithParam<FormatCase> {
  protected:
    void SetUp() override { SetClockForTesting(FixedClock); }
    void TearDown() override { SetClockForTesting(nullptr); }
    TempDir dir;
};

TEST_P(FormatImage, IsAValidFat32Volume) {
    const FormatCase& c = GetParam();
    const std::string img = dir.File("vol.img");
    MakeImage(img, c.bytes, c.pattern);
    const auto before = c.pattern ? ReadBytes(img, 0, 64 << 20) : std::vector<uint8_t>{};

    RecordingMessages messages;
    RecordingProgress progress;
    ASSERT_EQ(
        FormatBareImage(img, c.bytes, c.sectorBytes, c.zeroOffload, c.label, c.quick, &messages, &progress),
        0)
        << ::testing::PrintToString(messages.Texts());
    EXPECT_TRUE(messages.chain.empty());

    const RunResult fsck = RunCommand("fsck.fat -n " + img);
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    EXPECT_EQ(fsck.output.find("corrupt"), std::string::npos) << fsck.output;
    const RunResult blkid = RunCommand("blkid -p -o export " + img);
    EXPECT_NE(blkid.output.find("TYPE=vfat"), std::string::npos) << blkid.output;
    EXPECT_NE(blkid.output.find("VERSION=FAT32"), std::string::npos) << blkid.output;
    if (*c.label) {
        EXPECT_NE(blkid.output.find(std::string("LABEL=") + c.label), std::string::npos) << blkid.output;
    }

    // Quick formats touch neither the status line nor the bar; full ones run the bar to 0.
    if (c.quick) {
        EXPECT_TRUE(progress.positions.empty());
    } else {
        ASSERT_FALSE(progress.positions.empty());
        EXPECT_EQ(progress.positions.back(), 0);
        EXPECT_GT(*std::max_element(progress.positions.begin(), progress.positions.end()),
                  progress.upper - progress.step - 1);
    }

    if (!c.pattern) return;
    const uint32_t ss = c.sectorBytes;
    const auto after = ReadBytes(img, 0, 64 << 20);
    // Sectors 2 to 5 and 7 to 31 are not the format's to write.
    for (uint32_t s : {2u, 3u, 4u, 5u, 7u, 20u, 31u})
        EXPECT_EQ(0, std::memcmp(after.data() + s * ss, before.data() + s * ss, ss)) << "sector " << s;
    Fat32BootSector bs;
    std::memcpy(&bs, after.data(), sizeof bs);
    const Fat32Geometry g = GeometryOf(bs);
    const uint64_t dataStart = (g.firstDataSector + g.sectorsPerCluster) * ss;  // after the root cluster
    const auto tail = ReadBytes(img, c.bytes - 4096, 4096);
    const auto data = ReadBytes(img, dataStart, 4096);
    if (c.quick) {
        // The data area keeps its old bytes.
        EXPECT_EQ(0, std::memcmp(data.data(), before.data() + dataStart, 4096));
    } else {
        // Cleared from right after the root directory up to the volume's last sector.
        EXPECT_EQ(std::count(data.begin(), data.end(), 0), 4096);
        EXPECT_EQ(std::count(tail.begin(), tail.end(), 0), 4096);
    }
}

TEST_P(FormatImage, TakesFilesThroughMtools) {
    const FormatCase& c = GetParam();
    const std::string img = dir.File("vol.img");
    MakeImage(img, c.bytes);
    ASSERT_EQ(FormatBareImage(img, c.bytes, c.sectorBytes, true, c.label, true, nullptr, nullptr), 0);
    // A file goes in and comes back out through mtools.
    const std::string in = dir.File("in.txt"), out = dir.File("out.txt");
    std::ofstream(in) << "quorvane " << c.name << "\n";
    EXPECT_EQ(RunCommand("MTOOLS_SKIP_CHECK=1 mcopy -i " + img + " " + in + " ::/IN.TXT").status, 0);
    EXPECT_EQ(RunCommand("MTOOLS_SKIP_CHECK=1 mcopy -i " + img + " ::/IN.TXT " + out).status, 0);
    EXPECT_EQ(RunCommand("cmp " + in + " " + out).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, FormatImage, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

// A volume inside a drive image, reached by its letter: nothing outside its extent changes.
TEST(FormatPartition, WritesOnlyInsideThePartition) {
    SetClockForTesting(FixedClock);
    TempDir dir;
    const std::string img = dir.File("drive.img");
    const uint64_t start = 1 << 20, length = 600ull << 20;
    MakeImage(img, 1ull << 30, true);
    {
        auto drive = dev::OpenDriveDevice(img);
        ASSERT_TRUE(drive);
        dev::DriveLayoutInformation layout;
        layout.PartitionCount = 4;
        layout.PartitionEntry[0] = {int64_t(start),     int64_t(length), 2048, 1,
                                    dev::kTypeFat32Lba, false,           true, true};
        ASSERT_TRUE(drive->SetLayout(layout)) << drive->LayoutError();
    }
    qv::LetterTable::Instance().SetMachineDisks(std::vector<std::string>{});
    qv::LetterTable::Instance().RegisterImage(img);
    dev::VolumeLocation volume;
    for (const auto& v : qv::LetterTable::Instance().Volumes())
        if (v.where.startBytes == start && v.where.drivePath.find("drive.img") != std::string::npos)
            volume = v.where;
    ASSERT_TRUE(volume.Known());
    const uint64_t outside = HashOutside(img, start, start + length);

    CPhysicalDisk disk;
    RecordingMessages messages;
    disk.SetMessageSink(&messages);
    RecordingProgress progress;
    ASSERT_FALSE(disk.OpenDrive(img));
    EXPECT_EQ(disk.FormatPartition(volume, "INSIDE", 0, false, &progress, nullptr), 0)
        << ::testing::PrintToString(messages.Texts());
    EXPECT_FALSE(disk.IsOpen());  // the drive is given up once the format starts
    EXPECT_EQ(HashOutside(img, start, start + length), outside);
    const auto bs = ReadBytes(img, start, 512);
    EXPECT_EQ(bs[0x1C] | bs[0x1D] << 8, 2048);  // hidden sectors from the layout entry
    // fsck.fat takes no offset: check a copy of the partition.
    const std::string part = dir.File("part.img");
    ASSERT_EQ(
        RunCommand("dd if=" + img + " of=" + part + " bs=1M skip=1 count=600 conv=sparse status=none").status,
        0);
    const RunResult fsck = RunCommand("fsck.fat -n " + part);
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    SetClockForTesting(nullptr);
}

}  // namespace

namespace {

// More than 2^31 sectors: the bar's 32-bit range is scaled and still rises to its end.
TEST(FormatImageProgress, ScalesToA32BitRange) {
    TempDir dir;
    const std::string img = dir.File("huge.img");
    const uint64_t bytes = 1100ull << 30;  // 2,306,867,200 sectors
    MakeImage(img, bytes);
    RecordingProgress progress;
    ASSERT_EQ(FormatBareImage(img, bytes, 512, true, "", false, nullptr, &progress), 0);
    EXPECT_GT(progress.upper, 1 << 30);
    EXPECT_TRUE(std::is_sorted(progress.positions.begin(), progress.positions.end() - 1));
    EXPECT_EQ(progress.positions[progress.positions.size() - 2], progress.upper);
    EXPECT_EQ(progress.positions.back(), 0);
}

}  // namespace
