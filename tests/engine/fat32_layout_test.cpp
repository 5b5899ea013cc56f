// The FAT32 layout as pure functions: parameters, boot sector, FSInfo, FAT, label entry.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/fat32.h"

using namespace qv;

// Fields of the packed boot sector are read through unary + below: a copy, since a reference to a
// packed field may be misaligned.

namespace {

// The boot sector for in, or false with the refusal in *why.
bool Build(const Fat32Input& in, Fat32BootSector* bs, std::string* why) {
    const Result<Fat32BootSector> built = BuildBootSector(in);
    if (!built) {
        *why = built.error().Message();
        return false;
    }
    *bs = *built;
    return true;
}

struct ClusterCase {
    uint64_t lengthBytes;
    uint32_t expectBytes;
};
const ClusterCase kClusterCases[] = {
    {(260ull << 20) - 1, 512},  {260ull << 20, 4096},      {(8ull << 30) - 1, 4096},
    {8ull << 30, 8192},         {(16ull << 30) - 1, 8192}, {16ull << 30, 16384},
    {(32ull << 30) - 1, 16384}, {32ull << 30, 32768},      {2047ull << 30, 32768},
};

TEST(Fat32Layout, ClusterSizeFollowsVolumeLength) {
    for (const auto& c : kClusterCases)
        EXPECT_EQ(ChooseClusterBytes(c.lengthBytes), c.expectBytes) << c.lengthBytes;
}

TEST(Fat32Layout, FatSizeOfThe32GiBExample) {
    // 67,108,864 sectors, 64 per cluster: ceiling(67,108,832 / 8193) sectors per FAT.
    EXPECT_EQ(Fat32FatSize(67108864, 512, 64), 8191u);
    Fat32Input in;
    in.partitionBytes = 32ull << 30;
    Fat32BootSector bs;
    std::string why;
    ASSERT_TRUE(Build(in, &bs, &why)) << why;
    const Fat32Geometry g = GeometryOf(bs);
    EXPECT_EQ(g.sectorsPerCluster, 64u);
    EXPECT_EQ(g.totalSectors, 67108864u);
    EXPECT_EQ(g.clusterCount, 1048319u);
    // The FAT must have an entry for every data cluster plus the two reserved ones.
    EXPECT_GE(uint64_t(g.fatSize) * 512 / 4, g.clusterCount + 2);
}

TEST(Fat32Layout, BootSectorBytes) {
    Fat32Input in;
    in.partitionBytes = 1ull << 30;
    in.hiddenSectors = 2048;
    in.sectorsPerTrack = 63;
    in.heads = 255;
    in.labelBytes = "DATA";
    in.volumeId = 0x12345678;
    Fat32BootSector bs;
    std::string why;
    ASSERT_TRUE(Build(in, &bs, &why)) << why;
    const auto* b = reinterpret_cast<const uint8_t*>(&bs);
    const uint8_t head[] = {0xEB, 0x3C, 0x90, 'M',  'S', 'W', 'I', 'N', '4',
                            '.',  '1',  0x00, 0x02, 8,   32,  0,   2};
    EXPECT_EQ(std::memcmp(b, head, sizeof head), 0);
    EXPECT_EQ(b[0x15], 0xF8);
    EXPECT_EQ(b[0x18] | b[0x19] << 8, 63);
    EXPECT_EQ(b[0x1A] | b[0x1B] << 8, 255);
    EXPECT_EQ(+bs.hiddenSectors, 2048u);
    EXPECT_EQ(+bs.totalSectors32, 2097152u);
    EXPECT_EQ(+bs.rootCluster, 2u);
    EXPECT_EQ(b[0x30], 1);
    EXPECT_EQ(b[0x32], 6);
    EXPECT_EQ(b[0x40], 0x08);
    EXPECT_EQ(b[0x42], 0x29);
    EXPECT_EQ(std::memcmp(b + 0x43, "\x78\x56\x34\x12", 4), 0);
    EXPECT_EQ(std::memcmp(b + 0x47, "DATA       FAT32   ", 19), 0);
    for (int i = 0x5A; i < 0x1FE; ++i) ASSERT_EQ(b[i], 0) << i;
    EXPECT_EQ(b[0x1FE], 0x55);
    EXPECT_EQ(b[0x1FF], 0xAA);

    in.labelBytes.clear();
    ASSERT_TRUE(Build(in, &bs, &why));
    EXPECT_EQ(std::memcmp(bs.volumeLabel, "NO NAME    ", 11), 0);
}

TEST(Fat32Layout, ClusterNeverSmallerThanASector) {
    // 259 MiB on a 4096-byte-sector drive: the size table says 512-byte clusters, which would be
    // zero sectors per cluster; the cluster becomes one sector.
    Fat32Input in;
    in.partitionBytes = 259ull << 20;
    in.bytesPerSector = 4096;
    Fat32BootSector bs;
    std::string why;
    ASSERT_TRUE(Build(in, &bs, &why)) << why;
    EXPECT_EQ(+bs.sectorsPerCluster, 1);
    EXPECT_EQ(+bs.bytesPerSector, 4096);
    EXPECT_EQ(+bs.totalSectors32, 259u * 256);
}

struct RefuseCase {
    uint64_t bytes;
    uint32_t sectorBytes, clusterBytes;
    const char* reason;
};
const RefuseCase kRefusals[] = {
    {2048ull << 30, 512, 0, "2^32 sectors"},  // 2 TiB of 512-byte sectors
    {200ull << 20, 512, 4096, "too small"},   // 51,160 clusters
    {(200ull << 30), 512, 512, "too large"},  // ~419 million clusters
    {1ull << 30, 512, 3000, "power of two"}, {1ull << 30, 512, 131072, "power of two"},
};

TEST(Fat32Layout, RefusesVolumesFat32CannotDescribe) {
    for (const auto& c : kRefusals) {
        Fat32Input in;
        in.partitionBytes = c.bytes;
        in.bytesPerSector = c.sectorBytes;
        in.clusterBytes = c.clusterBytes;
        Fat32BootSector bs;
        std::string why;
        EXPECT_FALSE(Build(in, &bs, &why)) << c.bytes;
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
    // The largest 512-byte-sector volume that still fits: one sector under 2 TiB.
    Fat32Input in;
    in.partitionBytes = (2048ull << 30) - 512;
    Fat32BootSector bs;
    std::string why;
    EXPECT_TRUE(Build(in, &bs, &why)) << why;
}

// 4096-byte-sector volumes reach 16 TiB, where the size table's 32 KiB clusters are too many for
// FAT32: a size left to the table grows until the count fits; one the caller chose does not.
TEST(Fat32Layout, ClusterChosenBySizeGrowsUntilTheCountFits) {
    const uint64_t TiB = 1ull << 40, MiB = 1ull << 20;
    const struct {
        uint64_t bytes;
        uint32_t sectorBytes, clusterBytes;
        uint32_t expectSectorsPerCluster;  // 0: refused
    } cases[] = {
        {8 * TiB, 4096, 0, 8},          // 268 million clusters of 32 KiB still fit
        {9 * TiB, 4096, 0, 16},         // 32 KiB clusters are too many from a little past 8 TiB
        {16 * TiB - MiB, 4096, 0, 16},  // the largest partition an MBR gives a 4Kn drive
        {16 * TiB - MiB, 4096, 32768, 0},
        {2 * TiB - MiB, 512, 0, 64},  // 512-byte sectors never need more than the table gives
    };
    for (const auto& c : cases) {
        Fat32Input in;
        in.partitionBytes = c.bytes;
        in.bytesPerSector = c.sectorBytes;
        in.clusterBytes = c.clusterBytes;
        Fat32BootSector bs;
        std::string why;
        EXPECT_EQ(Build(in, &bs, &why), c.expectSectorsPerCluster != 0) << c.bytes << ": " << why;
        EXPECT_EQ(Fat32Fits(c.bytes, c.sectorBytes, c.clusterBytes).ok(), c.expectSectorsPerCluster != 0);
        if (c.expectSectorsPerCluster == 0) {
            EXPECT_NE(why.find("too large for FAT32 with this cluster size"), std::string::npos) << why;
            continue;
        }
        EXPECT_EQ(+bs.sectorsPerCluster, c.expectSectorsPerCluster) << c.bytes;
        const Fat32Geometry g = GeometryOf(bs);
        EXPECT_LE(g.clusterCount, kMaxFat32Clusters);
        EXPECT_GE(uint64_t(g.fatSize) * c.sectorBytes / 4, g.clusterCount + 2);
    }
}

TEST(Fat32Layout, FsInfoAndFirstFatSector) {
    const auto s = MakeFsInfoSector(512);
    EXPECT_EQ(std::memcmp(s.data(), "RRaA", 4), 0);
    EXPECT_EQ(std::memcmp(s.data() + 484, "rrAa\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 12), 0);
    EXPECT_EQ(std::memcmp(s.data() + 508, "\x00\x00\x55\xAA", 4), 0);
    EXPECT_EQ(MakeFsInfoSector(4096).size(), 4096u);
    uint8_t fat[16] = {};
    PutFirstFatEntries(fat);
    const uint8_t expect[] = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F,
                              0xFF, 0xFF, 0xFF, 0x0F, 0,    0,    0,    0};
    EXPECT_EQ(std::memcmp(fat, expect, 16), 0);
}

TEST(Fat32Layout, LabelEntryAndStamps) {
    uint16_t date = 0, time = 0;
    ASSERT_TRUE(ToFatDateTime({2024, 5, 17, 13, 45, 31, 0}, &date, &time));
    EXPECT_EQ(date, (2024 - 1980) * 512 + 5 * 32 + 17);
    EXPECT_EQ(time, 13 * 2048 + 45 * 32 + 15);
    EXPECT_FALSE(ToFatDateTime({1979, 12, 31, 0, 0, 0, 0}, &date, &time));

    const auto e = MakeLabelEntry("DATA       ", 0x5891, 0x6DAF);
    EXPECT_EQ(std::memcmp(e.data(), "DATA       \x08", 12), 0);
    EXPECT_EQ(e[22], 0xAF);
    EXPECT_EQ(e[23], 0x6D);
    EXPECT_EQ(e[24], 0x91);
    EXPECT_EQ(e[25], 0x58);
    // A first byte of 0xE5 would mark the entry deleted; FAT stores 0x05 for it.
    EXPECT_EQ(MakeLabelEntry("\xE5\x40         ", 0, 0)[0], 0x05);

    EXPECT_EQ(MakeVolumeId({2024, 5, 17, 13, 45, 30, 250}),
              uint32_t(uint8_t(0xE8 + 13)) | uint32_t(0x07 + 45) << 8 | uint32_t(5 + 30) << 16 |
                  uint32_t(uint8_t(17 + 250)) << 24);
}

struct LabelCase {
    const char* utf8;
    bool ok;
    const char* cp932;
};
const LabelCase kLabels[] = {
    {"", true, ""},
    {"DATA", true, "DATA"},
    {"data 1", true, "data 1"},  // written as typed
    {"ABCDEFGHIJK", true, "ABCDEFGHIJK"},
    {"ABCDEFGHIJKL", false, nullptr},  // 12 bytes
    {"日本語データ", false, nullptr},  // 12 bytes in code page 932
    {"日本語デー", true, "\x93\xFA\x96\x7B\x8C\xEA\x83\x66\x81\x5B"},
    {"ｶﾅ", true, "\xB6\xC5"},  // half-width kana: one byte each
    {"A*B", false, nullptr},
    {"A.B", false, nullptr},
    {"A\tB", false, nullptr},
    {"\xF0\x9F\x98\x80", false, nullptr},  // an emoji: not in code page 932
};

TEST(Fat32Layout, VolumeLabels) {
    for (const auto& c : kLabels) {
        const Result<std::string> out = EncodeVolumeLabel(c.utf8);
        EXPECT_EQ(out.ok(), c.ok) << c.utf8;
        if (!out.ok()) {
            EXPECT_FALSE(out.error().Message().empty());
        } else if (c.ok) {
            EXPECT_EQ(*out, c.cp932) << c.utf8;
        }
    }
}

}  // namespace
