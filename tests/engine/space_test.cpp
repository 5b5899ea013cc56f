// Free space of an unmounted FAT32 volume: its FSInfo count where that is valid, else a count of
// its FAT, which can be stopped; and what may be asked without counting.
#include <gtest/gtest.h>

#include <atomic>

#include "engine/device/device.h"
#include "engine/device/error.h"
#include "engine/letters.h"
#include "engine/physicaldisk.h"
#include "testutil.h"

using namespace qv;
using namespace qvtest;

namespace {

void Put32(const std::string& path, uint64_t offset, uint32_t v) {
    const uint8_t bytes[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, bytes, 4, off_t(offset)), 4);
    close(fd);
}

class Space : public ::testing::Test {
  protected:
    void SetUp() override {
        qv::LetterTable& letters = qv::LetterTable::Instance();
        letters.SetMachineDisks(std::vector<std::string>{});
        img = dir.File("space.img");
        MakeImage(img, 1ull << 30);
        letters.RegisterImage(img);
        CPhysicalDisk disk;
        disk.SetMessageSink(&messages);
        ASSERT_FALSE(disk.OpenDrive(img));
        ASSERT_EQ(disk.CreatePartition(0, 600), 0) << ::testing::PrintToString(messages.Texts());
        for (const auto& v : letters.Volumes())
            if (v.where.drivePath == img) {
                root = v.where;
                start = v.where.startBytes;
            }
        ASSERT_TRUE(root.Known());
        ASSERT_FALSE(disk.OpenDrive(img));
        ASSERT_EQ(disk.FormatPartition(root, "", 0, true, &progress, nullptr), 0)
            << ::testing::PrintToString(messages.Texts());
        clusterBytes = uint64_t(ReadBytes(img, start + 13, 1).at(0)) * 512;
    }
    void TearDown() override { qv::LetterTable::Instance().SetMachineDisks(std::nullopt); }

    TempDir dir;
    std::string img;
    dev::VolumeLocation root;
    uint64_t start = 0, clusterBytes = 0;
    RecordingMessages messages;
    RecordingProgress progress;
};

TEST_F(Space, FsInfoCountWhereValidElseTheFatIsCounted) {
    // The volume as formatted leaves the FSInfo count unknown: only counting tells.
    uint64_t total = 0, freeBytes = 0;
    EXPECT_EQ(dev::GetDiskFreeSpaceQuick(root, &total, &freeBytes), dev::QuickSpace::MustCount);
    EXPECT_EQ(total, 0u);
    ASSERT_TRUE(dev::GetDiskFreeSpace(root, &total, &freeBytes));
    const uint64_t clusters = total / clusterBytes;
    // Everything is free but the root directory's cluster.
    const uint64_t counted = total - clusterBytes;
    EXPECT_EQ(freeBytes, counted);

    const uint64_t fsInfo = start + 512;
    struct Case {
        const char* what;
        uint32_t lead, count;
        bool valid;
    };
    const Case cases[] = {
        {"a count of 1000", 0x41615252, 1000, true},
        {"every cluster free", 0x41615252, uint32_t(clusters), true},
        {"more free clusters than the volume has", 0x41615252, uint32_t(clusters + 1), false},
        {"unknown", 0x41615252, 0xFFFFFFFF, false},
        {"no lead signature", 0, 1000, false},
    };
    for (const Case& c : cases) {
        Put32(img, fsInfo, c.lead);
        Put32(img, fsInfo + 488, c.count);
        const uint64_t expect = c.valid ? uint64_t(c.count) * clusterBytes : counted;
        EXPECT_EQ(dev::GetDiskFreeSpaceQuick(root, &total, &freeBytes),
                  c.valid ? dev::QuickSpace::Done : dev::QuickSpace::MustCount)
            << c.what;
        if (c.valid) {
            EXPECT_EQ(freeBytes, expect) << c.what;
        }
        ASSERT_TRUE(dev::GetDiskFreeSpace(root, &total, &freeBytes)) << c.what;
        EXPECT_EQ(freeBytes, expect) << c.what;
        EXPECT_EQ(total, clusters * clusterBytes) << c.what;
    }

    // A count that is stopped fails and fills nothing.
    std::atomic<bool> cancel{true};
    EXPECT_FALSE(dev::GetDiskFreeSpace(root, &total, &freeBytes, &cancel));
    EXPECT_EQ(dev::LastError(), ECANCELED);
    EXPECT_EQ(total, 0u);
    // A volume that is no longer where it was is not measured either way.
    dev::VolumeLocation gone = root;
    gone.startBytes += 512;
    EXPECT_EQ(dev::GetDiskFreeSpaceQuick(gone, &total, &freeBytes), dev::QuickSpace::Failed);
}

}  // namespace
