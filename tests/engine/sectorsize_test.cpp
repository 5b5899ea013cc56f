// What a drive's own sectors say about the sector size it was written with, over small disks
// that hold only the sectors that matter: a table, a boot sector, an extended boot record, a GPT
// header, each at the offsets one of the two sizes puts it.
#include "engine/device/sectorsize.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

namespace {

using qv::dev::LayoutKind;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kDiskBytes = 1024 * kMiB;

using Sector = std::vector<uint8_t>;

void Put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> 8 * i);
}
Sector Signed(Sector s) {
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

struct Entry {
    uint8_t type;
    uint32_t start, count;
};
// A table sector (an MBR or an extended boot record) with up to four entries.
Sector Table(std::initializer_list<Entry> entries) {
    Sector s(512, 0);
    int i = 0;
    for (const Entry& e : entries) {
        uint8_t* p = s.data() + 446 + 16 * i++;
        p[4] = e.type;
        Put32(p + 8, e.start);
        Put32(p + 12, e.count);
    }
    return Signed(s);
}
// A FAT32 boot sector as a formatter writes it: the jump, the BPB, a blank entry area.
Sector Fat(uint16_t bytesPerSector) {
    Sector s(512, 0);
    s[0] = 0xEB, s[1] = 0x58, s[2] = 0x90;
    std::memcpy(s.data() + 3, "MSWIN4.1", 8);
    Put16(s.data() + 11, bytesPerSector);
    s[13] = 8;                 // sectors per cluster
    Put16(s.data() + 14, 32);  // reserved sectors
    s[16] = 2;                 // FATs
    s[21] = 0xF8;              // fixed medium
    return Signed(s);
}
Sector Ntfs(uint16_t bytesPerSector) {
    Sector s(512, 0);
    s[0] = 0xEB, s[1] = 0x52, s[2] = 0x90;
    std::memcpy(s.data() + 3, "NTFS    ", 8);
    Put16(s.data() + 11, bytesPerSector);
    return Signed(s);
}
Sector ExFat(uint8_t shift) {
    Sector s(512, 0);
    s[0] = 0xEB, s[1] = 0x76, s[2] = 0x90;
    std::memcpy(s.data() + 3, "EXFAT   ", 8);
    s[108] = shift;
    return Signed(s);
}
Sector GptHeader() {
    Sector s(512, 0);
    std::memcpy(s.data(), "EFI PART", 8);
    return s;
}

// A drive of zeros but for the sectors placed at byte offsets.
using Disk = std::map<uint64_t, Sector>;

struct Case {
    const char* name;
    Disk disk;
    LayoutKind kind;  // what the drive reads as at readAs
    uint32_t readAs;
    uint32_t expect;  // the size the drive says it was written with; 0: nothing disagrees
};

// A 400 MB FAT32 partition 1 MiB into the drive, as each size's table gives it.
const Disk kFat4096 = {{0, Table({{0x0C, 256, 102400}})}, {kMiB, Fat(4096)}};
const Disk kFat512 = {{0, Table({{0x0C, 2048, 819200}})}, {kMiB, Fat(512)}};

const Case kCases[] = {
    {"4Kn FAT32 read as 512", kFat4096, LayoutKind::Mbr, 512, 4096},
    {"4Kn FAT32 read as 4096", kFat4096, LayoutKind::Mbr, 4096, 0},
    {"512 FAT32 read as 4096", kFat512, LayoutKind::Mbr, 4096, 512},
    {"512 FAT32 read as 512", kFat512, LayoutKind::Mbr, 512, 0},
    {"4Kn NTFS read as 512",
     {{0, Table({{0x07, 256, 1000}})}, {kMiB, Ntfs(4096)}},
     LayoutKind::Mbr,
     512,
     4096},
    {"4Kn exFAT read as 512",
     {{0, Table({{0x07, 256, 1000}})}, {kMiB, ExFat(12)}},
     LayoutKind::Mbr,
     512,
     4096},
    // A FAT32 volume made with 4096-byte sectors on a 512-byte drive lies where its entry says: it
    // is an odd volume, not a drive read at the wrong size.
    {"4096-byte FAT32 where a 512 table puts it",
     {{0, Table({{0x0C, 2048, 819200}})}, {kMiB, Fat(4096)}},
     LayoutKind::Mbr,
     512,
     0},
    // Written at 512, a partition of more than an eighth of the drive runs past its end at 4096.
    {"large Linux partition read as 4096", {{0, Table({{0x83, 2048, 1000000}})}}, LayoutKind::Mbr, 4096, 512},
    {"small Linux partition read as 4096", {{0, Table({{0x83, 2048, 20480}})}}, LayoutKind::Mbr, 4096, 0},
    {"large Linux partition read as 512", {{0, Table({{0x83, 256, 200000}})}}, LayoutKind::Mbr, 512, 0},
    {"4Kn extended partition read as 512",
     {{0, Table({{0x0F, 256, 10000}})}, {kMiB, Table({{0x0C, 256, 1000}})}},
     LayoutKind::Mbr,
     512,
     4096},
    {"4Kn extended partition read as 4096",
     {{0, Table({{0x0F, 256, 10000}})}, {kMiB, Table({{0x0C, 256, 1000}})}},
     LayoutKind::Mbr,
     4096,
     0},
    // The boot code of a FAT boot sector leaves the entry area blank: no record for all that.
    {"boot sector where an extended partition would start",
     {{0, Table({{0x0F, 256, 10000}})}, {kMiB, Fat(512)}},
     LayoutKind::Mbr,
     512,
     0},
    {"4Kn GPT read as 512",
     {{0, Table({{0xEE, 1, 262143}})}, {4096, GptHeader()}},
     LayoutKind::Gpt,
     512,
     4096},
    {"512 GPT read as 512", {{0, Table({{0xEE, 1, 2097151}})}, {512, GptHeader()}}, LayoutKind::Gpt, 512, 0},
    {"512 GPT read as 4096",
     {{0, Table({{0xEE, 1, 2097151}})}, {512, GptHeader()}},
     LayoutKind::Gpt,
     4096,
     512},
    {"4Kn FAT32 on the whole drive read as 512",
     {{0, Fat(4096)}},
     LayoutKind::WholeDiskFilesystem,
     512,
     4096},
    {"512 FAT32 on the whole drive read as 4096",
     {{0, Fat(512)}},
     LayoutKind::WholeDiskFilesystem,
     4096,
     512},
    {"512 FAT32 on the whole drive read as 512", {{0, Fat(512)}}, LayoutKind::WholeDiskFilesystem, 512, 0},
    {"empty drive", {}, LayoutKind::Empty, 512, 0},
};

TEST(WrittenSectorBytes, TellsTheSizeTheDriveWasWrittenWith) {
    for (const Case& c : kCases) {
        const qv::dev::ByteReader read = [&](uint64_t offset, uint8_t* out, size_t n) {
            std::memset(out, 0, n);
            const auto it = c.disk.find(offset);
            if (it != c.disk.end()) std::memcpy(out, it->second.data(), std::min(n, it->second.size()));
            return offset + n <= kDiskBytes;
        };
        EXPECT_EQ(qv::dev::WrittenSectorBytes(read, c.readAs, kDiskBytes, c.kind), c.expect) << c.name;
    }
}

}  // namespace
