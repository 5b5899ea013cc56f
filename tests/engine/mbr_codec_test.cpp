// The MBR codec both ways, checked against sfdisk, and the refusals of layouts that are no table.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "engine/device/device.h"
#include "engine/device/error.h"
#include "engine/device/mbr.h"
#include "testutil.h"

using namespace qv::dev;
using namespace qvtest;

namespace {

constexpr int64_t MiB = 1 << 20;

PartitionInformation Entry(int64_t startMiB, int64_t lengthMiB, uint8_t type) {
    PartitionInformation p;
    p.StartingOffset = startMiB * MiB;
    p.PartitionLength = lengthMiB * MiB;
    p.PartitionType = type;
    p.RewritePartition = true;
    return p;
}

// Three primaries, an extended partition to the end of the disk, two logical drives: the shape
// the partition commands build, with a link between the two boot records.
DriveLayoutInformation FiveDataPartitions() {
    DriveLayoutInformation l;
    l.PartitionCount = 12;
    l.Signature = 0x1234ABCD;
    l.PartitionEntry[0] = Entry(1, 100, kTypeFat32);
    l.PartitionEntry[1] = Entry(101, 100, kTypeFat32Lba);
    l.PartitionEntry[2] = Entry(201, 100, kTypeFat32Lba);
    l.PartitionEntry[3] = Entry(301, 723, kTypeExtendedLba);
    l.PartitionEntry[4] = Entry(302, 100, kTypeFat32);
    l.PartitionEntry[5] = Entry(402, 101, kTypeExtended);
    l.PartitionEntry[8] = Entry(403, 100, kTypeFat32);
    return l;
}

const char kGolden[] =
    "label: dos\n"
    "label-id: 0x1234abcd\n"
    "unit: sectors\n"
    "sector-size: 512\n"
    "\n"
    "IMG1 : start=        2048, size=      204800, type=b\n"
    "IMG2 : start=      206848, size=      204800, type=c\n"
    "IMG3 : start=      411648, size=      204800, type=c\n"
    "IMG4 : start=      616448, size=     1480704, type=f\n"
    "IMG5 : start=      618496, size=      204800, type=b\n"
    "IMG6 : start=      825344, size=      204800, type=b\n";

std::string Dump(const std::string& img) {
    std::string out = RunCommand("sfdisk --dump " + img).output;
    // Name the partitions IMGn whatever the folder is called.
    std::string result;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t eol = out.find('\n', pos);
        std::string line = out.substr(pos, eol - pos);
        const size_t colon = line.find(" : ");
        if (line.rfind("/", 0) == 0 && colon != std::string::npos) {
            const size_t digits = line.find_last_not_of("0123456789", colon - 1);
            line = "IMG" + line.substr(digits + 1, colon - digits - 1) + line.substr(colon);
        }
        if (line.rfind("device:", 0) != 0) result += line + "\n";
        pos = eol == std::string::npos ? out.size() : eol + 1;
    }
    return result;
}

TEST(MbrCodec, WritesWhatSfdiskReadsAndReadsItBack) {
    TempDir dir;
    const std::string img = dir.File("disk.img");
    MakeImage(img, 1ull << 30);
    auto drive = OpenDriveDevice(img);
    ASSERT_TRUE(drive);
    const DriveLayoutInformation want = FiveDataPartitions();
    ASSERT_TRUE(drive->SetLayout(want)) << drive->LayoutError();
    EXPECT_EQ(Dump(img), kGolden);

    DriveLayoutInformation got;
    ASSERT_TRUE(drive->GetLayout(&got));
    EXPECT_EQ(got.PartitionCount, 12u);
    EXPECT_EQ(got.Signature, want.Signature);
    const uint32_t numbers[12] = {1, 2, 3, 0, 4, 0, 0, 0, 5, 0, 0, 0};
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(got.PartitionEntry[i].StartingOffset, want.PartitionEntry[i].StartingOffset) << i;
        EXPECT_EQ(got.PartitionEntry[i].PartitionLength, want.PartitionEntry[i].PartitionLength) << i;
        EXPECT_EQ(got.PartitionEntry[i].PartitionType, want.PartitionEntry[i].PartitionType) << i;
        EXPECT_EQ(got.PartitionEntry[i].PartitionNumber, numbers[i]) << i;
        EXPECT_EQ(got.PartitionEntry[i].RecognizedPartition, numbers[i] != 0) << i;
    }
    // Hidden sectors are each entry's own relative start: absolute for a primary, from its
    // boot record for a logical drive, from the extended partition for a link.
    EXPECT_EQ(got.PartitionEntry[0].HiddenSectors, 2048u);
    EXPECT_EQ(got.PartitionEntry[4].HiddenSectors, 2048u);
    EXPECT_EQ(got.PartitionEntry[5].HiddenSectors, (402u - 301u) * 2048u);
    EXPECT_EQ(got.PartitionEntry[8].HiddenSectors, 2048u);
    EXPECT_EQ(LinuxPartitionNumber(got, 8), 6);
}

TEST(MbrCodec, FourKnSectorsCountInDriveSectors) {
    TempDir dir;
    const std::string img = dir.File("disk4k.img");
    MakeImage(img, 1ull << 30);
    OpenOptions o;
    o.imageSectorBytes = 4096;
    auto drive = OpenDriveDevice(img, o);
    DriveLayoutInformation l;
    l.PartitionCount = 4;
    l.PartitionEntry[0] = Entry(1, 500, kTypeFat32);
    ASSERT_TRUE(drive->SetLayout(l)) << drive->LayoutError();
    const auto mbr = ReadBytes(img, 0, 512);
    EXPECT_EQ(mbr[446 + 8] | mbr[446 + 9] << 8, 256);  // 1 MiB in 4096-byte sectors
    DriveLayoutInformation got;
    ASSERT_TRUE(drive->GetLayout(&got));
    EXPECT_EQ(got.PartitionEntry[0].StartingOffset, MiB);
    EXPECT_EQ(got.PartitionEntry[0].PartitionLength, 500 * MiB);
}

struct BadLayout {
    const char* name;
    void (*edit)(DriveLayoutInformation&);
    const char* reason;
};
const BadLayout kBad[] = {
    {"overlapping primaries", [](auto& l) { l.PartitionEntry[1].StartingOffset = 50 * MiB; }, "overlaps"},
    {"past the disk", [](auto& l) { l.PartitionEntry[3].PartitionLength = 724 * MiB; }, "past the end"},
    {"over sector 0", [](auto& l) { l.PartitionEntry[0].StartingOffset = 0; }, "sector 0"},
    {"unaligned", [](auto& l) { l.PartitionEntry[0].StartingOffset += 100; }, "sector boundaries"},
    {"two containers", [](auto& l) { l.PartitionEntry[2].PartitionType = kTypeExtended; }, "more than one"},
    {"dangling link", [](auto& l) { l.PartitionEntry[5] = {}; }, "does not link"},
    {"link out of the container", [](auto& l) { l.PartitionEntry[5].StartingOffset = 200 * MiB; },
     "leaves the extended"},
    {"logical overlapping the next record", [](auto& l) { l.PartitionEntry[4].PartitionLength = 101 * MiB; },
     "overlaps"},
    {"count not a multiple of 4", [](auto& l) { l.PartitionCount = 10; }, "multiple of 4"},
    {"logical without container", [](auto& l) { l.PartitionEntry[3] = {}; }, "without an extended"},
};

TEST(MbrCodec, RefusesLayoutsThatAreNoTableAndWritesNothing) {
    TempDir dir;
    const std::string img = dir.File("disk.img");
    MakeImage(img, 1ull << 30, true);
    auto drive = OpenDriveDevice(img);
    const uint64_t before = HashOutside(img, 0, 0);
    for (const auto& c : kBad) {
        DriveLayoutInformation l = FiveDataPartitions();
        c.edit(l);
        EXPECT_FALSE(drive->SetLayout(l)) << c.name;
        EXPECT_EQ(LastError(), EINVAL) << c.name;
        EXPECT_NE(drive->LayoutError().find(c.reason), std::string::npos)
            << c.name << ": " << drive->LayoutError();
    }
    EXPECT_EQ(HashOutside(img, 0, 0), before);
}

// A chain of extended boot records as sfdisk writes it: `logicals` logical drives of one MiB each
// in an extended partition to the disk's end. The logical drives' starts, in sectors, as sfdisk
// reads them back.
std::vector<uint64_t> WriteLogicalChain(const std::string& img, int logicals) {
    std::string script = "label: dos\nstart=2048, type=5\n";
    for (int i = 0; i < logicals; ++i) script += "size=2048, type=c\n";
    const RunResult r = RunCommand("printf '" + script + "' | sfdisk -q --no-reread --no-tell-kernel " + img);
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<uint64_t> starts;
    const std::string dump = RunCommand("sfdisk -d " + img).output;
    for (size_t at = dump.find("start="); at != std::string::npos; at = dump.find("start=", at + 1))
        starts.push_back(std::stoull(dump.substr(dump.find_first_not_of(' ', at + 6))));
    if (!starts.empty()) starts.erase(starts.begin());  // the extended partition
    return starts;
}

// Every logical drive the chain holds is read, in order, numbered as the kernel numbers them; a
// chain past the bound is refused as unreadable rather than read record after record.
TEST(MbrCodec, ReadsEveryLogicalDriveOfTheChainUpToTheBound) {
    TempDir dir;
    const std::string img = dir.File("logicals.img");
    // sfdisk writes at most 60 partitions: 56 logical drives.
    for (int logicals : {12, 56}) {
        MakeImage(img, uint64_t(2 * logicals + 4) * MiB);
        const std::vector<uint64_t> starts = WriteLogicalChain(img, logicals);
        ASSERT_EQ(starts.size(), size_t(logicals));
        auto drive = OpenDriveDevice(img);
        ASSERT_TRUE(drive);
        DriveLayoutInformation got;
        ASSERT_TRUE(drive->GetLayout(&got)) << logicals;
        ASSERT_EQ(got.PartitionCount, uint32_t(4 + 4 * logicals));
        for (int k = 1; k <= logicals; ++k) {
            const PartitionInformation& p = got.PartitionEntry[4 * k];
            EXPECT_EQ(p.PartitionType, kTypeFat32Lba) << k;
            EXPECT_EQ(uint64_t(p.StartingOffset), starts[size_t(k) - 1] * 512) << k;
            EXPECT_EQ(LinuxPartitionNumber(got, 4 * k), 4 + k) << k;
        }
        drive.reset();
        std::filesystem::remove(img);
    }
    // Past the bound, written record by record: each record at the start of its MiB, its logical
    // drive in the rest of that MiB, a link to the next MiB's record.
    const int records = kMaxLogicalDrives + 1;
    MakeImage(img, uint64_t(records + 2) * MiB);
    const auto put32 = [](std::vector<uint8_t>& sector, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) sector[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    const auto entry = [&](std::vector<uint8_t>& sector, int i, uint8_t type, uint32_t start,
                           uint32_t count) {
        sector[446 + 16 * size_t(i) + 4] = type;
        put32(sector, 446 + 16 * size_t(i) + 8, start);
        put32(sector, 446 + 16 * size_t(i) + 12, count);
    };
    {
        std::FILE* f = std::fopen(img.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::vector<uint8_t> sector(512);
        entry(sector, 0, kTypeExtended, 2048, uint32_t(records) * 2048);
        sector[510] = 0x55;
        sector[511] = 0xAA;
        std::fseek(f, 0, SEEK_SET);
        std::fwrite(sector.data(), 1, 512, f);
        for (int k = 0; k < records; ++k) {
            std::vector<uint8_t> ebr(512);
            entry(ebr, 0, kTypeFat32Lba, 1, 2047);
            if (k + 1 < records) entry(ebr, 1, kTypeExtended, uint32_t(k + 1) * 2048, 2048);
            ebr[510] = 0x55;
            ebr[511] = 0xAA;
            std::fseek(f, long(2048 + 2048 * k) * 512, SEEK_SET);
            std::fwrite(ebr.data(), 1, 512, f);
        }
        std::fclose(f);
    }
    auto drive = OpenDriveDevice(img);
    ASSERT_TRUE(drive);
    DriveLayoutInformation got;
    EXPECT_FALSE(drive->GetLayout(&got));
}

}  // namespace
