// The drive scan and the size bounds of a free region, over layouts built in memory.
#include "engine/scan.h"

#include <gtest/gtest.h>

#include "engine/bounds.h"
#include "engine/fat32.h"
#include "engine/present.h"
#include "engine/text/tr.h"
#include "tests/partitions/layouts.h"

using namespace qvtest;
using qv::MapRegion;

namespace {

// One expected region: slot, extent, and for free space whether it can take a partition.
struct R {
    int slot;
    uint64_t start, end;
    bool unallocated;
    bool creatable = false;
};

// A letter for the data entry of that length (the first not given yet), as the letter table
// gives the volumes of a drive theirs.
struct LetterLength {
    char letter;
    uint64_t length;
};

std::vector<qv::VolumeFacts> Facts(const qv::dev::DriveLayoutInformation& l,
                                   const std::vector<LetterLength>& letters) {
    std::vector<qv::VolumeFacts> facts;
    std::vector<bool> given(qv::dev::kLayoutEntries);
    for (const LetterLength& c : letters) {
        for (uint32_t i = 0; i < l.PartitionCount; ++i) {
            const auto& p = l.PartitionEntry[i];
            if (given[i] || p.IsEmpty() || uint64_t(p.PartitionLength) != c.length) continue;
            given[i] = true;
            qv::VolumeFacts f;
            f.startBytes = uint64_t(p.StartingOffset);
            f.lengthBytes = uint64_t(p.PartitionLength);
            f.letter = c.letter;
            facts.push_back(f);
            break;
        }
    }
    return facts;
}

struct ScanCase {
    const char* name;
    qv::dev::DriveLayoutInformation layout;
    std::vector<LetterLength> letters;
    std::vector<R> regions;
};

qv::ScanResult Scan(const qv::dev::DriveLayoutInformation& l, const std::vector<LetterLength>& letters) {
    qv::ScanInput in;
    in.disk = kDisk;
    in.layout = l;
    in.volumes = Facts(l, letters);
    return qv::ScanLayout(in);
}

constexpr uint64_t G = kGeometryBytes;

TEST(ScanLayout, RegionsGapsAndSlots) {
    const uint64_t a = MiB + GiB;  // end of a 1 GiB first partition at 1 MiB
    const ScanCase cases[] = {
        {"empty disk", Layout({}), {}, {{0, 0, G, true, true}}},
        {"first partition at 1 MiB: no leading gap",
         Layout({{0, MiB, GiB, 0x0B}}),
         {{'E', GiB}},
         {{0, MiB, a, false}, {1, a, G, true, true}}},
        {"one sector past 1 MiB: a leading gap of one sector",
         Layout({{0, MiB + 512, GiB, 0x0B}}),
         {{'E', GiB}},
         {{-1, MiB, MiB + 512, true, false}, {0, MiB + 512, a + 512, false}, {1, a + 512, G, true, true}}},
        {"a gap of exactly 5 MiB is not shown",
         Layout({{0, MiB, GiB, 0x0B}, {1, a + 5 * MiB, GiB, 0x0C}}),
         {{'E', GiB}, {'F', GiB}},
         {{0, MiB, a, false},
          {1, a + 5 * MiB, a + 5 * MiB + GiB, false},
          {2, a + 5 * MiB + GiB, G, true, true}}},
        {"one sector more is, measured from the previous end",
         Layout({{0, MiB, GiB, 0x0B}, {1, a + 5 * MiB + 512, GiB, 0x0C}}),
         {{'E', GiB}, {'F', GiB}},
         {{0, MiB, a, false},
          {-2, a, a + 5 * MiB + 512, true, true},
          {1, a + 5 * MiB + 512, a + 5 * MiB + 512 + GiB, false},
          {2, a + 5 * MiB + 512 + GiB, G, true, true}}},
        {"entry 0 of another type: shown as itself, the slack before it left out, the gap after it free",
         Layout({{0, 2 * MiB, MiB, 0x83}, {1, 10 * MiB, GiB, 0x0B}}),
         {{'E', GiB}},
         {{0, 2 * MiB, 3 * MiB, false},
          {-2, 3 * MiB, 10 * MiB, true, true},
          {1, 10 * MiB, 10 * MiB + GiB, false},
          {2, 10 * MiB + GiB, G, true, true}}},
        {"a partition without a letter is drawn as itself, never as free space",
         Layout({{0, MiB, GiB, 0x0B}, {1, a, GiB, 0x0C}}),
         {{'E', GiB}, {'F', 2 * GiB}},
         {{0, MiB, a, false}, {1, a, a + GiB, false}, {2, a + GiB, G, true, true}}},
        {"a recovery partition between two shown ones shows as itself, not as free space",
         Layout({{0, MiB, GiB, 0x0B}, {1, a, 10 * GiB, 0x27}, {2, a + 10 * GiB, GiB, 0x0C}}),
         {{'E', GiB}, {'F', GiB}},
         {{0, MiB, a, false},
          {1, a, a + 10 * GiB, false},
          {2, a + 10 * GiB, a + 11 * GiB, false},
          {3, a + 11 * GiB, G, true, true}}},
        {"an inner gap not after entry 0 cannot take a partition through -2",
         Layout({{0, MiB, GiB, 0x0B}, {1, a, GiB, 0x0C}, {3, a + 2 * GiB, GiB, 0x0C}}),
         {{'E', GiB}, {'F', GiB}, {'G', GiB}},
         {{0, MiB, a, false},
          {1, a, a + GiB, false},
          {-2, a + GiB, a + 2 * GiB, true, false},
          {3, a + 2 * GiB, a + 3 * GiB, false},
          {4, a + 3 * GiB, G, true, false}}},
        {"logical drives: the trailing code follows the last one",
         OneLogical(),
         {{'E', 10 * GiB}, {'F', 10 * GiB}, {'G', 10 * GiB}, {'H', 5 * GiB}},
         {{0, MiB, MiB + 10 * GiB, false},
          {1, MiB + 10 * GiB, MiB + 20 * GiB, false},
          {2, MiB + 20 * GiB, MiB + 30 * GiB, false},
          {4, 2 * MiB + 30 * GiB, 2 * MiB + 35 * GiB, false},
          {5, 2 * MiB + 35 * GiB, G, true, true}}},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        const qv::ScanResult got = Scan(c.layout, c.letters);
        EXPECT_FALSE(got.broken);
        ASSERT_EQ(got.regions.size(), c.regions.size());
        for (size_t i = 0; i < c.regions.size(); ++i) {
            const MapRegion& r = got.regions[i];
            const R& w = c.regions[i];
            EXPECT_EQ(r.MapData(), w.slot) << i;
            EXPECT_EQ(r.startBytes, w.start) << i;
            EXPECT_EQ(r.endBytes, w.end) << i;
            EXPECT_EQ(r.unallocated, w.unallocated) << i;
            if (w.unallocated) {
                EXPECT_EQ(qv::RegionLabel(r), "Unallocated");
                EXPECT_EQ(r.creatable, w.creatable) << i << ": " << r.notCreatable;
                EXPECT_EQ(r.creatable, r.notCreatable.empty()) << i;
            }
        }
        // The map's last region is always free space: the delete command relies on it.
        EXPECT_TRUE(got.regions.back().unallocated);
    }
}

TEST(ScanLayout, SizesAndLabels) {
    const qv::ScanResult empty = Scan(Layout({}), {});
    EXPECT_EQ(empty.regions[0].size, 6399u);  // trunc(63.9957 x 100): the trailing size is not rounded

    const uint64_t e0 = MiB + 512 + 3 * GiB / 2;
    const auto l =
        Layout({{0, MiB + 512, 3 * GiB / 2, 0x06}, {1, e0, GiB, 0x07}, {2, e0 + 2 * GiB, GiB, 0x04}});
    const qv::ScanResult got = Scan(l, {{'E', 3 * GiB / 2}, {'F', GiB}, {'G', GiB}});
    ASSERT_EQ(got.regions.size(), 6u);
    EXPECT_EQ(got.regions[0].size, 0u);  // one sector, shown as 0.00 GB
    EXPECT_EQ(qv::RegionLabel(got.regions[1]), "E: Unformatted");
    EXPECT_EQ(got.regions[1].size, 150u);
    EXPECT_EQ(qv::RegionLabel(got.regions[2]), "F: NTFS");
    EXPECT_EQ(got.regions[3].MapData(), -2);  // the 1 GiB gap between entries 1 and 2
    EXPECT_EQ(got.regions[3].size, 100u);
    EXPECT_EQ(qv::RegionLabel(got.regions[4]), "G: FAT16");
    EXPECT_EQ(got.regions[5].size, 6399u - 150 - 100 - 100 - 100);
}

// Letters run out, and the kernel may not have a node yet: a partition is what its table entry
// says, with whatever names it has, and carries them by its exact extent.
TEST(ScanLayout, PartitionsWithAndWithoutNamesAreThemselves) {
    const auto l = Layout({{0, MiB, GiB, 0x0B}, {1, MiB + GiB, GiB, 0x0C}});
    qv::ScanInput in;
    in.disk = kDisk;
    in.layout = l;
    qv::VolumeFacts named;
    named.startBytes = MiB + GiB;
    named.lengthBytes = GiB;
    named.letter = 'P';
    named.node = "/dev/loop7p2";
    named.fsType = "vfat";
    named.fsLabel = "PHOTOS";
    // A volume of the same length elsewhere on the drive is not this partition's.
    qv::VolumeFacts elsewhere = named;
    elsewhere.startBytes = 3 * GiB;
    elsewhere.letter = 'Q';
    in.volumes = {elsewhere, named};
    const qv::ScanResult got = qv::ScanLayout(in);
    ASSERT_EQ(got.regions.size(), 3u);
    EXPECT_EQ(qv::RegionLabel(got.regions[0]), "FAT32");
    EXPECT_EQ(got.regions[0].kind, qv::RegionKind::Partition);
    EXPECT_EQ(got.regions[0].letter, 0);
    EXPECT_EQ(got.regions[0].number, 1);
    EXPECT_EQ(qv::RegionLabel(got.regions[1]), "P: FAT32");
    EXPECT_EQ(got.regions[1].node, "/dev/loop7p2");
    EXPECT_EQ(got.regions[1].fsLabel, "PHOTOS");
    EXPECT_EQ(got.regions[1].number, 2);
    EXPECT_EQ(got.regions[1].deleteRefusal, qv::DeleteRefusal::None);
    EXPECT_EQ(got.regions[0].deleteRefusal, qv::DeleteRefusal::NotLast);
    EXPECT_TRUE(got.regions[2].unallocated);
}

// The extended partition divides free space: inside it only a logical drive fits, outside it only
// a primary, so space on both sides of its end is two regions with their own offers and reasons.
TEST(ScanLayout, FreeSpaceSplitsAtTheExtendedPartition) {
    const uint64_t end = MiB + 30 * GiB;  // the end of three primaries
    const uint64_t extEnd = end + 20 * GiB;
    struct SplitCase {
        const char* name;
        int container;  // the entry of the extended partition
        bool outsideCreatable;
        qv::CreateRefusal refusal;
    };
    const SplitCase cases[] = {
        {"all four primary entries used: the space after it takes nothing", 3, false,
         qv::CreateRefusal::PrimariesFull},
        {"the extended partition in entry 1: the space after it takes a primary in entry 2", 1, true,
         qv::CreateRefusal::None},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        qv::dev::DriveLayoutInformation l =
            c.container == 3
                ? Layout({{0, MiB, 10 * GiB, 0x0B},
                          {1, MiB + 10 * GiB, 10 * GiB, 0x0C},
                          {2, MiB + 20 * GiB, 10 * GiB, 0x0C},
                          {3, end, extEnd - end, 0x0F},
                          {4, end + MiB, 5 * GiB, 0x0B}},
                         8)
                : Layout(
                      {{0, MiB, 30 * GiB, 0x0B}, {1, end, extEnd - end, 0x0F}, {4, end + MiB, 5 * GiB, 0x0B}},
                      8);
        const qv::ScanResult got =
            Scan(l, {{'E', 10 * GiB}, {'F', 10 * GiB}, {'G', 10 * GiB}, {'H', 5 * GiB}});
        ASSERT_GE(got.regions.size(), 2u);
        const MapRegion& inside = got.regions[got.regions.size() - 2];
        const MapRegion& outside = got.regions.back();
        EXPECT_EQ(inside.startBytes, end + MiB + 5 * GiB);
        EXPECT_EQ(inside.endBytes, extEnd);
        EXPECT_EQ(inside.MapData(), 5);
        EXPECT_TRUE(inside.creatable) << inside.notCreatable;
        EXPECT_GT(qv::BoundsOfRegion(inside).maxSizeMB, 0u);
        EXPECT_LE(qv::BoundsOfRegion(inside).maxSizeMB, (extEnd - inside.startBytes) / MiB);
        EXPECT_EQ(outside.startBytes, extEnd);
        EXPECT_EQ(outside.endBytes, kGeometryBytes);
        EXPECT_EQ(outside.creatable, c.outsideCreatable) << outside.notCreatable;
        EXPECT_EQ(outside.createRefusal, c.refusal);
        // The two sizes add up to the space after the last logical drive; neither is counted twice.
        EXPECT_NEAR(double(inside.size + outside.size),
                    double(kGeometryBytes - inside.startBytes) / GiB * 100, 2);
    }
}

TEST(ScanLayout, BrokenLayoutStopsButKeepsTheTrailingRegion) {
    const auto l = Layout({{0, MiB, GiB, 0x0B}, {1, 10 * GiB, 100 * GiB, 0x0C}, {2, 200 * GiB, GiB, 0x0C}});
    const qv::ScanResult got = Scan(l, {{'E', GiB}, {'F', 100 * GiB}, {'G', GiB}});
    EXPECT_TRUE(got.broken);
    ASSERT_EQ(got.regions.size(), 3u);  // entry 0, the gap before entry 1, the trailing space
    EXPECT_EQ(got.regions[1].MapData(), -2);
    EXPECT_FALSE(got.regions[2].creatable);
}

TEST(ScanLayout, PartitionToTheDrivesRealEndIsNotBroken) {
    // Other tools fill the drive to its last sector, a few MB past the geometry size.
    const auto l = Layout({{0, MiB, kDiskBytes - MiB, 0x0C}});
    const qv::ScanResult got = Scan(l, {{'E', kDiskBytes - MiB}});
    EXPECT_FALSE(got.broken);
    ASSERT_EQ(got.regions.size(), 2u);
    EXPECT_EQ(got.regions[1].size, 0u);
    EXPECT_FALSE(got.regions[1].creatable);
}

TEST(ScanLayout, WholeDiskFilesystemIsOnePartitionCoveringTheDrive) {
    for (auto [type, fs, label] :
         {std::tuple{uint8_t(0x0C), "vfat", "E: FAT32"}, {uint8_t(0x83), "ext4", "E: ext4"}}) {
        auto l = Layout({{0, 0, kDiskBytes, type}});
        l.Kind = qv::dev::LayoutKind::WholeDiskFilesystem;
        std::snprintf(l.WholeDiskFilesystem, sizeof l.WholeDiskFilesystem, "%s", fs);
        const qv::ScanResult got = Scan(l, {{'E', kDiskBytes}});
        ASSERT_EQ(got.regions.size(), 2u) << fs;
        EXPECT_EQ(qv::RegionLabel(got.regions[0]), label);
        EXPECT_EQ(got.regions[0].endBytes, kDiskBytes);
        EXPECT_FALSE(got.regions[1].creatable) << fs;
        EXPECT_EQ(qv::BoundsOfRegion(got.regions[1]).maxSizeMB, 0u);
    }
}

// Partitions of types the map does not manage are drawn as what they are, in a colour of their
// own, and never offered for a new partition or for delete.
TEST(ScanLayout, OtherPartitionTypesShowAsThemselves) {
    qv::text::SelectLanguage("en_US.UTF-8");
    const uint64_t a = MiB + GiB;
    struct OtherCase {
        const char* name;
        qv::dev::DriveLayoutInformation layout;
        std::vector<LetterLength> letters;
        size_t index;  // the region that shows the other partition
        int entry;
        const char* label;
    };
    const OtherCase cases[] = {
        {"Linux after FAT32",
         Layout({{0, MiB, GiB, 0x0B}, {1, a, 4 * GiB, 0x83}}),
         {{'E', GiB}},
         1,
         1,
         "Linux"},
        {"swap alone", Layout({{0, MiB, 2 * GiB, 0x82}}), {}, 0, 0, "Linux swap"},
        {"an extended partition that holds nothing",
         Layout({{0, MiB, GiB, 0x0C}, {1, a, 8 * GiB, 0x05}}),
         {{'E', GiB}},
         1,
         1,
         "Extended"},
        {"an unknown type", Layout({{0, MiB, GiB, 0x42}}), {}, 0, 0, "Type 0x42"},
    };
    for (const OtherCase& c : cases) {
        SCOPED_TRACE(c.name);
        const qv::ScanResult got = Scan(c.layout, c.letters);
        ASSERT_GT(got.regions.size(), c.index + 1);
        const MapRegion& r = got.regions[c.index];
        const auto& p = c.layout.PartitionEntry[c.entry];
        EXPECT_EQ(r.kind, qv::RegionKind::Other);
        EXPECT_EQ(qv::RegionLabel(r), c.label);
        EXPECT_EQ(r.entry, c.entry);
        EXPECT_EQ(r.partitionType, p.PartitionType);
        EXPECT_FALSE(r.unallocated);
        EXPECT_FALSE(r.creatable);
        EXPECT_EQ(r.deleteRefusal, qv::DeleteRefusal::NotAPartition);
        EXPECT_EQ(r.startBytes, uint64_t(p.StartingOffset));
        EXPECT_EQ(r.endBytes, uint64_t(p.StartingOffset + p.PartitionLength));
        EXPECT_EQ(r.size, uint32_t(double(p.PartitionLength) / GiB * 100 + 0.5));
        // The free space after it is its own region, and the map still ends in free space.
        EXPECT_EQ(got.regions[c.index + 1].kind, qv::RegionKind::Free);
        EXPECT_EQ(got.regions[c.index + 1].startBytes, r.endBytes);
        EXPECT_EQ(got.regions.back().kind, qv::RegionKind::Free);
        for (const MapRegion& other : got.regions)
            EXPECT_TRUE(other.kind == qv::RegionKind::Free || other.kind == qv::RegionKind::Partition ||
                        &other == &r);
    }
    // An extended partition with logical drives shows them, not itself.
    const qv::ScanResult logical =
        Scan(OneLogical(), {{'E', 10 * GiB}, {'F', 10 * GiB}, {'G', 10 * GiB}, {'H', 5 * GiB}});
    for (const MapRegion& r : logical.regions) EXPECT_NE(r.kind, qv::RegionKind::Other);
    // The names are the catalogue's.
    qv::text::SelectLanguage("ja_JP.UTF-8");
    EXPECT_EQ(qv::RegionLabel(Scan(Layout({{0, MiB, GiB, 0x82}}), {}).regions[0]), "Linux スワップ");
    qv::text::SelectFromEnvironment();
}

TEST(ScanLayout, CreateAndDeleteCarryTheirReasons) {
    const uint64_t a = MiB + GiB;
    const auto l = Layout({{0, MiB, GiB, 0x04}, {1, a, GiB, 0x0B}, {2, a + GiB, GiB, 0x0C}});
    const qv::ScanResult got = Scan(l, {{'E', GiB}, {'F', GiB}, {'G', GiB}});
    ASSERT_EQ(got.regions.size(), 4u);
    EXPECT_EQ(got.regions[0].deleteRefusal, qv::DeleteRefusal::Fat16);
    EXPECT_EQ(got.regions[1].deleteRefusal, qv::DeleteRefusal::NotLast);
    EXPECT_EQ(got.regions[2].deleteRefusal, qv::DeleteRefusal::None);
    EXPECT_EQ(got.regions[3].createRefusal, qv::CreateRefusal::None);
    EXPECT_EQ(got.regions[3].deleteRefusal, qv::DeleteRefusal::NotAPartition);

    // A full table of primaries leaves the trailing space without an entry to take it, and says so
    // in those words.
    const auto full = Layout(
        {{0, MiB, GiB, 0x0B}, {1, a, GiB, 0x0B}, {2, a + GiB, GiB, 0x0B}, {3, a + 2 * GiB, GiB, 0x0B}});
    const qv::ScanResult f = Scan(full, {{'E', GiB}, {'F', GiB}, {'G', GiB}, {'H', GiB}});
    EXPECT_EQ(f.regions.back().createRefusal, qv::CreateRefusal::PrimariesFull);
    EXPECT_FALSE(f.regions.back().notCreatable.empty());
}

TEST(ScanLayout, GptDiskIsOneRegionThatTakesNothing) {
    auto l = Layout({{0, 512, kDiskBytes - 512, 0xEE}});
    l.Kind = qv::dev::LayoutKind::Gpt;
    const qv::ScanResult got = Scan(l, {{'E', kDiskBytes - 512}});
    ASSERT_EQ(got.regions.size(), 1u);
    const MapRegion& r = got.regions[0];
    EXPECT_EQ(r.kind, qv::RegionKind::Gpt);
    EXPECT_EQ(r.createRefusal, qv::CreateRefusal::GptDrive);
    EXPECT_EQ(qv::RegionLabel(r), "GPT");
    EXPECT_FALSE(r.unallocated);
    EXPECT_FALSE(r.creatable);
    EXPECT_EQ(r.notCreatable, qv::kGptDriveText);
    EXPECT_EQ(r.startBytes, 0u);
    EXPECT_EQ(r.endBytes, kDiskBytes);
    EXPECT_EQ(qv::DeletableRegion(got.regions), -1);
    // Nor can a command slip past the map: the table edits refuse, with the reason.
    qv::dev::DriveLayoutInformation after;
    std::string why;
    for (int code : {-2, -1, 0, 1, 2, 3, 5})
        EXPECT_FALSE(Planned(qv::PlanCreatePartition(l, code, 100, kDisk), &after, &why)) << code;
    EXPECT_EQ(why, qv::kGptDriveText);
    for (int entry : {-1, 0, 1, 4}) {
        EXPECT_FALSE(Planned(qv::PlanDeletePartition(l, entry), &after, &why)) << entry;
        EXPECT_EQ(why, qv::kGptDriveText);
    }
}

TEST(ScanLayout, DriveReadAtTheWrongSectorSizeIsOneRegionThatTakesNothing) {
    // A 4Kn drive's 400 MB partition 1 MiB in, read with 512-byte sectors.
    auto l = Layout({{0, 128 * 1024, 50 * MiB, 0x0C}});
    l.Kind = qv::dev::LayoutKind::WrongSectorSize;
    l.WrittenSectorBytes = 4096;
    const qv::ScanResult got = Scan(l, {{'E', 50 * MiB}});
    ASSERT_EQ(got.regions.size(), 1u);
    const MapRegion& r = got.regions[0];
    EXPECT_EQ(r.kind, qv::RegionKind::Misread);
    EXPECT_EQ(r.createRefusal, qv::CreateRefusal::Misread);
    EXPECT_EQ(qv::RegionLabel(r), "Written with 4096-byte sectors");
    EXPECT_FALSE(r.unallocated);
    EXPECT_FALSE(r.creatable);
    EXPECT_NE(r.notCreatable.find("reports 512-byte sectors"), std::string::npos) << r.notCreatable;
    EXPECT_EQ(r.notCreatable.find("nitialis"), std::string::npos) << r.notCreatable;
    EXPECT_EQ(r.endBytes, kDiskBytes);
    EXPECT_EQ(qv::DeletableRegion(got.regions), -1);
    qv::dev::DriveLayoutInformation after;
    std::string why;
    for (int code : {-2, -1, 0, 1, 2, 3, 5}) {
        EXPECT_FALSE(Planned(qv::PlanCreatePartition(l, code, 100, kDisk), &after, &why)) << code;
        EXPECT_EQ(why, r.notCreatable);
    }
    for (int entry : {-1, 0, 1, 4}) {
        EXPECT_FALSE(Planned(qv::PlanDeletePartition(l, entry), &after, &why)) << entry;
        EXPECT_EQ(why, r.notCreatable);
    }
}

// Drives larger than an MBR can address: the part it reaches is offered in full and no more,
// and the rest is a free region that takes nothing, with the reason.
TEST(ScanLayout, SpacePastTheMbrsReachIsShownButTakesNothing) {
    constexpr uint64_t TiB = 1024 * GiB;
    const uint64_t limit512 = (uint64_t(1) << 32) * 512, limit4k = (uint64_t(1) << 32) * 4096;
    struct Case {
        const char* name;
        uint32_t sectorBytes;
        uint64_t driveBytes;
        qv::dev::DriveLayoutInformation layout;
        std::vector<LetterLength> letters;
        std::vector<R> regions;
        uint64_t maxBytes;  // of the creatable region
    };
    const uint64_t end2 = MiB + 3 * 100 * GiB;
    const Case cases[] = {
        {"3 TiB, empty",
         512,
         3 * TiB,
         Layout({}),
         {},
         {{0, 0, limit512, true, true}, {0, limit512, 0, true}},
         limit512 - MiB},
        {"3 TiB, one partition",
         512,
         3 * TiB,
         Layout({{0, MiB, TiB, 0x0C}}),
         {{'E', TiB}},
         {{0, MiB, MiB + TiB, false}, {1, MiB + TiB, limit512, true, true}, {1, limit512, 0, true}},
         limit512 - MiB - TiB},
        {"3 TiB, three primaries: the extended partition ends where the MBR's reach does",
         512,
         3 * TiB,
         Layout({{0, MiB, 100 * GiB, 0x0C},
                 {1, MiB + 100 * GiB, 100 * GiB, 0x0C},
                 {2, MiB + 200 * GiB, 100 * GiB, 0x0C}}),
         {{'E', 100 * GiB}, {'F', 100 * GiB}, {'G', 100 * GiB}},
         {{0, MiB, MiB + 100 * GiB, false},
          {1, MiB + 100 * GiB, MiB + 200 * GiB, false},
          {2, MiB + 200 * GiB, end2, false},
          {3, end2, limit512, true, true},
          {3, limit512, 0, true}},
         limit512 - end2 - MiB},
        {"another tool's partition runs past the reach: nothing after it",
         512,
         3 * TiB,
         Layout({{0, MiB, limit512 - 512, 0x0C}}),
         {{'E', limit512 - 512}},
         {{0, MiB, MiB + limit512 - 512, false}, {1, MiB + limit512 - 512, 0, true}},
         0},
        {"17 TiB of 4096-byte sectors",
         4096,
         17 * TiB,
         Layout({}),
         {},
         {{0, 0, limit4k, true, true}, {0, limit4k, 0, true}},
         limit4k - MiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qv::ScanInput in;
        const uint64_t cylinder = 255ull * 63 * c.sectorBytes;
        in.disk = {c.driveBytes / cylinder * cylinder, c.driveBytes, c.sectorBytes};
        in.layout = c.layout;
        in.volumes = Facts(c.layout, c.letters);
        const qv::ScanResult got = qv::ScanLayout(in);
        ASSERT_EQ(got.regions.size(), c.regions.size());
        for (size_t i = 0; i < c.regions.size(); ++i) {
            const MapRegion& r = got.regions[i];
            const R& w = c.regions[i];
            EXPECT_EQ(r.MapData(), w.slot) << i;
            EXPECT_EQ(r.startBytes, w.start) << i;
            EXPECT_EQ(r.endBytes, w.end ? w.end : in.disk.geometryBytes) << i;
            EXPECT_EQ(r.creatable, w.creatable) << i << ": " << r.notCreatable;
            if (w.unallocated && !w.creatable && r.startBytes >= (uint64_t(1) << 32) * c.sectorBytes) {
                EXPECT_EQ(r.notCreatable, qv::kBeyondMbrText) << i;
            }
            if (!r.creatable) continue;
            // What is offered is what create accepts, to the MB.
            EXPECT_EQ(r.maxBytes, c.maxBytes);
            const uint32_t maxMB = qv::BoundsOfRegion(r).maxSizeMB;
            qv::dev::DriveLayoutInformation after;
            std::string why;
            EXPECT_TRUE(Planned(qv::PlanCreatePartition(c.layout, r.slot, maxMB, in.disk), &after, &why))
                << why;
            EXPECT_FALSE(
                Planned(qv::PlanCreatePartition(c.layout, r.slot, maxMB + 1, in.disk), &after, &why));
        }
        // The sizes still add up to the drive's.
        uint64_t sum = 0;
        for (const MapRegion& r : got.regions) sum += r.size;
        EXPECT_NEAR(double(sum), double(in.disk.geometryBytes) / GiB * 100, 2.0);
        // The partition before the trailing free space is still the one delete takes.
        const int partitions =
            int(std::count_if(c.regions.begin(), c.regions.end(), [](const R& r) { return !r.unallocated; }));
        EXPECT_EQ(qv::DeletableRegion(got.regions), partitions - 1);
    }
}

TEST(SizeBounds, ClusterSizeAndMinimumFollowTheMaximum) {
    const struct {
        uint32_t maxMB, clusterBytes, minMB;
    } cases[] = {{476938, 32768, 2047}, {32768, 32768, 2047}, {32767, 16384, 1023}, {16384, 16384, 1023},
                 {8192, 8192, 511},     {8191, 4096, 255},    {200, 4096, 255}};
    for (const auto& c : cases) {
        const qv::SizeBounds b = qv::BoundsOfMaxSize(c.maxMB);
        EXPECT_EQ(b.clusterBytes, c.clusterBytes) << c.maxMB;
        EXPECT_EQ(b.minSizeMB, c.minMB) << c.maxMB;
    }
}

TEST(SizeBounds, MinimumIsOneFat32AcceptsOnTheDrivesSectors) {
    MapRegion r;
    r.unallocated = r.creatable = true;
    r.maxBytes = 1000 * MiB;
    // 255 MB of 512-byte sectors take 512-byte clusters; of 4096-byte sectors a cluster is a
    // sector, and 255 or 256 MB hold fewer than the 65525 clusters FAT32 needs.
    for (const auto& [sectorBytes, minMB] : {std::pair{512u, 255u}, {4096u, 257u}}) {
        r.sectorBytes = sectorBytes;
        const qv::SizeBounds b = qv::BoundsOfRegion(r);
        EXPECT_EQ(b.minSizeMB, minMB) << sectorBytes;
        const qv::Status fits = qv::Fat32Fits(uint64_t(minMB) * MiB, sectorBytes, 0);
        EXPECT_TRUE(fits.ok()) << (fits ? "" : fits.error().Message());
    }
    EXPECT_FALSE(qv::Fat32Fits(256 * MiB, 4096, 0).ok());
}

TEST(SizeBounds, MaximumIsWhatFitsNotTheRoundedHundredths) {
    // A leading gap of 1030 MiB + 100 KiB shows as 1.01 GB, which the hundredths would turn into
    // 1034 MB: four MB more than the gap holds.
    const uint64_t gap = 1030 * MiB + 100 * 1024;
    const auto l = Layout({{0, MiB + gap, GiB, 0x0B}});
    const qv::ScanResult got = Scan(l, {{'E', GiB}});
    const MapRegion& r = got.regions[0];
    ASSERT_EQ(r.slot, -1);
    EXPECT_EQ(r.size, 101u);
    EXPECT_EQ(uint32_t(uint32_t(r.size * 1024) * 0.01), 1034u);
    const qv::SizeBounds b = qv::BoundsOfRegion(r);
    EXPECT_EQ(b.maxSizeMB, 1030u);
    qv::dev::DriveLayoutInformation after;
    std::string why;
    EXPECT_TRUE(Planned(qv::PlanCreatePartition(l, r.slot, b.maxSizeMB, kDisk), &after, &why)) << why;
    EXPECT_FALSE(Planned(qv::PlanCreatePartition(l, r.slot, b.maxSizeMB + 1, kDisk), &after, &why));

    // The first logical drive loses the 1 MiB its boot record sits in.
    const qv::ScanResult three = Scan(ThreePrimaries(), {{'E', 10 * GiB}, {'F', 10 * GiB}, {'G', 10 * GiB}});
    const MapRegion& t = three.regions.back();
    ASSERT_EQ(t.slot, 3);
    EXPECT_EQ(qv::BoundsOfRegion(t).maxSizeMB, uint32_t((t.endBytes - t.startBytes) / MiB - 1));
    EXPECT_TRUE(Planned(qv::PlanCreatePartition(ThreePrimaries(), 3, qv::BoundsOfRegion(t).maxSizeMB, kDisk),
                        &after, &why))
        << why;
}

}  // namespace
