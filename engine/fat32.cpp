#include "engine/fat32.h"

#include <iconv.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "engine/text/tr.h"

namespace qv {

namespace {
SystemTime (*g_clock)() = nullptr;
}

SystemTime NowUtc() {
    if (g_clock) return g_clock();
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    SystemTime t;
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
    t.milliseconds =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    return t;
}

void SetClockForTesting(SystemTime (*clock)()) {
    g_clock = clock;
}

uint32_t ChooseClusterBytes(uint64_t L) {
    if (L < 272629760ull) return 512;  // below 260 MiB
    if (L < (8ull << 30)) return 4096;
    if (L < (16ull << 30)) return 8192;
    if (L < (32ull << 30)) return 16384;
    return 32768;
}

uint32_t SectorShift(uint32_t x) {
    uint32_t shift = 0;
    while (x > 1) {
        x >>= 1;
        ++shift;
    }
    return shift;
}

uint32_t Fat32FatSize(uint64_t totalSectors, uint32_t bytesPerSector, uint32_t sectorsPerCluster) {
    // Each FAT sector maps bytesPerSector / 4 clusters; with two FATs the formula's
    // "+ NumFATs / 2" accounts for the FAT sectors themselves taking room from the data area.
    const uint64_t divisor = uint64_t(bytesPerSector / 4) * sectorsPerCluster + kNumFats / 2;
    const uint64_t tmp = totalSectors > kReservedSectors ? totalSectors - kReservedSectors : 0;
    return uint32_t((tmp + divisor - 1) / divisor);
}

uint32_t MakeVolumeId(const SystemTime& t) {
    const uint8_t b0 = uint8_t((t.year & 0xFF) + (t.hour & 0xFF));
    const uint8_t b1 = uint8_t(((t.year >> 8) & 0xFF) + (t.minute & 0xFF));
    const uint8_t b2 = uint8_t((t.month & 0xFF) + (t.second & 0xFF));
    const uint8_t b3 = uint8_t((t.day & 0xFF) + (t.milliseconds & 0xFF));
    return uint32_t(b0) | uint32_t(b1) << 8 | uint32_t(b2) << 16 | uint32_t(b3) << 24;
}

namespace {

// A volume that cannot be made as asked, with the reason in words.
Error Refused(std::string why) {
    return Error(EINVAL, std::move(why));
}

}  // namespace

Result<std::string> EncodeVolumeLabel(const std::string& utf8) {
    for (unsigned char c : utf8) {
        // Control characters and the characters FAT reserves for its own syntax make a label
        // that readers reject or misread.
        if (c < 0x20 || c == 0x7F || std::strchr("\"*+,./:;<=>?[\\]|", c) != nullptr) {
            return Refused(Tr(
                "The volume label must not contain control characters or any of \" * + , . / : ; < = > ? [ "
                "\\ ] |"));
        }
    }
    if (utf8.empty()) return std::string();
    iconv_t cd = iconv_open("CP932", "UTF-8");
    if (cd == (iconv_t)-1) {
        return Refused(Tr("Code page 932 is not available on this system"));
    }
    std::string in = utf8;
    char out[64];
    char* inp = in.data();
    size_t inLeft = in.size();
    char* outp = out;
    size_t outLeft = sizeof out;
    const size_t r = iconv(cd, &inp, &inLeft, &outp, &outLeft);
    const bool tooLong = r == size_t(-1) && errno == E2BIG;
    iconv_close(cd);
    if (r == size_t(-1) && !tooLong) {
        return Refused(Tr("The volume label has characters that code page 932 cannot hold"));
    }
    const size_t n = sizeof out - outLeft;
    if (tooLong || n > 11) {
        return Refused(Tr("The volume label must be at most 11 bytes in code page 932"));
    }
    return std::string(out, n);
}

Status Fat32Fits(uint64_t partitionBytes, uint32_t bytesPerSector, uint32_t clusterBytes) {
    Fat32Input in;
    in.partitionBytes = partitionBytes;
    in.bytesPerSector = bytesPerSector;
    in.clusterBytes = clusterBytes;
    if (auto bs = BuildBootSector(in); !bs) return bs.error();
    return {};
}

Result<Fat32BootSector> BuildBootSector(const Fat32Input& in) {
    Fat32BootSector sector;
    Fat32BootSector* bs = &sector;
    std::memset(bs, 0, sizeof *bs);
    const uint32_t bps = in.bytesPerSector;
    const uint32_t clusterBytes = in.clusterBytes ? in.clusterBytes : ChooseClusterBytes(in.partitionBytes);
    if ((clusterBytes & (clusterBytes - 1)) != 0 || clusterBytes > 65536) {
        return Refused(Tr("The cluster size must be a power of two of at most 64 KiB"));
    }
    // A cluster smaller than a sector (512-byte clusters on a 4096-byte-sector drive) would give
    // zero sectors per cluster: a cluster is at least one sector.
    uint32_t spc = clusterBytes >= bps ? clusterBytes / bps : 1;
    if (spc > 128) {
        return Refused(Tr("The cluster size is larger than FAT32 allows (128 sectors per cluster)"));
    }
    const uint64_t totalSectors = in.partitionBytes >> SectorShift(bps);
    if (totalSectors > UINT32_MAX) {
        return Refused(Tr("The partition is too large for FAT32: it has 2^32 sectors or more"));
    }
    const auto clustersWith = [&](uint32_t sectorsPerCluster) {
        const uint64_t firstData =
            kReservedSectors + uint64_t(kNumFats) * Fat32FatSize(totalSectors, bps, sectorsPerCluster);
        return totalSectors > firstData ? (totalSectors - firstData) / sectorsPerCluster : 0;
    };
    // The size table ends at 32 KiB clusters, which give more clusters than FAT32 can name from
    // about 8 TiB on (4096-byte-sector drives reach 16 TiB). A size chosen by the table grows to
    // the next one that fits, up to 64 KiB; a size the caller chose is kept and judged as it is.
    if (in.clusterBytes == 0)
        while (clustersWith(spc) > kMaxFat32Clusters && spc < 128 && uint64_t(spc) * 2 * bps <= 65536)
            spc *= 2;
    const uint32_t fatSize = Fat32FatSize(totalSectors, bps, spc);
    const uint64_t clusters = clustersWith(spc);
    if (clusters < kMinFat32Clusters) {
        return Refused(
            Format(Tr("The partition is too small for FAT32 with this cluster size: %1 clusters, and FAT32 "
                      "needs at least 65525"),
                   clusters));
    }
    if (clusters > kMaxFat32Clusters) {
        return Refused(
            Format(Tr("The partition is too large for FAT32 with this cluster size: %1 clusters, and FAT32 "
                      "allows at most 268435444"),
                   clusters));
    }
    if (in.labelBytes.size() > 11) {
        return Refused(Tr("The volume label must be at most 11 bytes in code page 932"));
    }

    bs->jump[0] = 0xEB;
    bs->jump[1] = 0x3C;
    bs->jump[2] = 0x90;
    std::memcpy(bs->oemName, "MSWIN4.1", 8);
    bs->bytesPerSector = uint16_t(bps);
    bs->sectorsPerCluster = uint8_t(spc);
    bs->reservedSectors = kReservedSectors;
    bs->numFats = kNumFats;
    bs->media = 0xF8;
    bs->sectorsPerTrack = uint16_t(in.sectorsPerTrack);
    bs->numHeads = uint16_t(in.heads);
    bs->hiddenSectors = in.hiddenSectors;
    bs->totalSectors32 = uint32_t(totalSectors);
    bs->rootCluster = kRootCluster;
    bs->fsInfoSector = 1;
    bs->backupBootSector = 6;
    bs->driveNumber = 0x08;
    bs->bootSignature = 0x29;
    bs->volumeId = in.volumeId;
    std::memset(bs->volumeLabel, ' ', 11);
    if (in.labelBytes.empty())
        std::memcpy(bs->volumeLabel, "NO NAME    ", 11);
    else
        std::memcpy(bs->volumeLabel, in.labelBytes.data(), in.labelBytes.size());
    std::memcpy(bs->fsType, "FAT32   ", 8);
    bs->signature[0] = 0x55;
    bs->signature[1] = 0xAA;
    bs->fatSize32 = fatSize;
    return sector;
}

Fat32Geometry GeometryOf(const Fat32BootSector& bs) {
    Fat32Geometry g{};
    g.bytesPerSector = bs.bytesPerSector;
    g.sectorsPerCluster = bs.sectorsPerCluster;
    g.fatSize = bs.fatSize32;
    g.totalSectors = bs.totalSectors32;
    g.firstDataSector = bs.reservedSectors + uint64_t(bs.numFats) * bs.fatSize32;
    g.clusterCount =
        g.totalSectors > g.firstDataSector ? (g.totalSectors - g.firstDataSector) / g.sectorsPerCluster : 0;
    return g;
}

namespace {
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
}  // namespace

std::vector<uint8_t> MakeFsInfoSector(uint32_t bytesPerSector) {
    std::vector<uint8_t> s(bytesPerSector, 0);
    Put32(&s[0], 0x41615252);    // "RRaA": lead signature
    Put32(&s[484], 0x61417272);  // "rrAa": structure signature
    Put32(&s[488], 0xFFFFFFFF);  // free count unknown: readers count it themselves
    Put32(&s[492], 0xFFFFFFFF);  // no hint where free clusters start
    Put32(&s[508], 0xAA550000);  // trail signature 00 00 55 AA
    return s;
}

void PutFirstFatEntries(uint8_t* sector) {
    Put32(sector + 0, 0x0FFFFFF8);  // entry 0 carries the media byte
    Put32(sector + 4, 0x0FFFFFFF);  // entry 1: clean shutdown, no errors
    Put32(sector + 8, 0x0FFFFFFF);  // entry 2: the root directory, one cluster, end of chain
}

bool ToFatDateTime(const SystemTime& t, uint16_t* date, uint16_t* time) {
    if (t.year < 1980 || t.year > 2107 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 ||
        t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 59)
        return false;
    *date = uint16_t((t.year - 1980) * 512 + t.month * 32 + t.day);
    *time = uint16_t(t.hour * 2048 + t.minute * 32 + t.second / 2);
    return true;
}

std::array<uint8_t, 32> MakeLabelEntry(const char label[11], uint16_t date, uint16_t time) {
    std::array<uint8_t, 32> e{};
    std::memcpy(e.data(), label, 11);
    // A name whose first byte is 0xE5 marks a deleted entry; a label that starts with a code
    // page 932 lead byte 0xE5 is stored with 0x05 in its place, as FAT prescribes.
    if (e[0] == 0xE5) e[0] = 0x05;
    e[11] = 0x08;  // volume label
    e[22] = uint8_t(time);
    e[23] = uint8_t(time >> 8);
    e[24] = uint8_t(date);
    e[25] = uint8_t(date >> 8);
    return e;
}

std::vector<std::string> DescribeFat32Writes(const Fat32BootSector& bs, bool quick,
                                             const std::vector<std::string>& oldTypes) {
    const Fat32Geometry g = GeometryOf(bs);
    const uint64_t fatStart = bs.reservedSectors;
    const uint64_t rootStart = g.firstDataSector + uint64_t(bs.rootCluster - 2) * g.sectorsPerCluster;
    std::vector<std::string> lines;
    lines.push_back(
        Format(Tr("FAT32 of %1 sectors of %2 bytes: %3 clusters of %4 bytes, two FATs of %5 sectors"),
               g.totalSectors, g.bytesPerSector, g.clusterCount,
               uint64_t(g.sectorsPerCluster) * g.bytesPerSector, g.fatSize));
    if (!oldTypes.empty()) {
        std::string types;
        for (const std::string& t : oldTypes) types += (types.empty() ? "" : ", ") + t;
        lines.push_back(Format(Tr("clear the signatures of what the volume holds now (%1)"), types));
    }
    lines.push_back(Format(
        Tr("write sectors %1 to %2: the reserved area (boot sector %1, FSInfo %3, backup boot sector %4)"), 0,
        fatStart - 1, bs.fsInfoSector, bs.backupBootSector));
    for (uint32_t i = 0; i < bs.numFats; ++i) {
        const uint64_t first = fatStart + uint64_t(i) * g.fatSize;
        lines.push_back(Format(Tr("write sectors %1 to %2: FAT %3"), first, first + g.fatSize - 1, i + 1));
    }
    lines.push_back(Format(Tr("write sectors %1 to %2: the root directory (cluster %3)"), rootStart,
                           rootStart + g.sectorsPerCluster - 1, bs.rootCluster));
    if (!quick && g.totalSectors > rootStart + g.sectorsPerCluster)
        lines.push_back(Format(Tr("clear sectors %1 to %2: the rest of the data area"),
                               rootStart + g.sectorsPerCluster, uint64_t(g.totalSectors) - 1));
    return lines;
}

}  // namespace qv
