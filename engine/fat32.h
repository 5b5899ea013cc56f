// The FAT32 volume layout: every parameter derived from the partition, and the on-disk records.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/device/result.h"

namespace qv {

#pragma pack(push, 1)
// The boot sector (and its backup). Every byte not named here is zero, the boot code included.
struct Fat32BootSector {
    uint8_t jump[3];  // EB 3C 90
    char oemName[8];  // "MSWIN4.1": the name older drivers trust most
    uint16_t bytesPerSector;
    uint8_t sectorsPerCluster;
    uint16_t reservedSectors;  // 32, the count every FAT32 reader expects
    uint8_t numFats;           // 2
    uint16_t rootEntryCount;   // 0 on FAT32: the root directory is a cluster chain
    uint16_t totalSectors16;   // 0: the 32-bit count holds the size
    uint8_t media;             // 0xF8, fixed disk; entry 0 of the FAT repeats it
    uint16_t fatSize16;        // 0 on FAT32
    uint16_t sectorsPerTrack;
    uint16_t numHeads;
    uint32_t hiddenSectors;
    uint32_t totalSectors32;
    uint32_t fatSize32;
    uint16_t extFlags;          // 0: the FATs are mirrored, all active
    uint16_t fsVersion;         // 0.0
    uint32_t rootCluster;       // 2
    uint16_t fsInfoSector;      // 1
    uint16_t backupBootSector;  // 6
    uint8_t reserved[12];
    uint8_t driveNumber;  // 0x08
    uint8_t reserved1;
    uint8_t bootSignature;  // 0x29: the serial, label and type fields follow
    uint32_t volumeId;
    char volumeLabel[11];
    char fsType[8];  // "FAT32   ", informational only
    uint8_t bootCode[420];
    uint8_t signature[2];  // 55 AA
};
#pragma pack(pop)
static_assert(sizeof(Fat32BootSector) == 512);

// UTC wall-clock time with milliseconds, as the volume serial and the label entry's stamp use it.
struct SystemTime {
    int year = 1980, month = 1, day = 1, hour = 0, minute = 0, second = 0, milliseconds = 0;
};
SystemTime NowUtc();
// Tests fix the clock so that images are reproducible; nullptr restores the real clock.
void SetClockForTesting(SystemTime (*clock)());

constexpr uint32_t kReservedSectors = 32;
constexpr uint32_t kNumFats = 2;
constexpr uint32_t kRootCluster = 2;
// The cluster-count range of FAT32: fewer clusters make readers take it for FAT16, more than
// the 28-bit entries can name are invalid.
constexpr uint64_t kMinFat32Clusters = 65525;
constexpr uint64_t kMaxFat32Clusters = 268435444;

uint32_t ChooseClusterBytes(uint64_t partitionBytes);
uint32_t SectorShift(uint32_t bytesPerSector);
// Sectors per FAT: enough entries for every data cluster plus the two reserved ones.
uint32_t Fat32FatSize(uint64_t totalSectors, uint32_t bytesPerSector, uint32_t sectorsPerCluster);
uint32_t MakeVolumeId(const SystemTime& t);

// Checks a label and turns it into the bytes a FAT label holds (code page 932). The label
// arrives as UTF-8. Refuses more than 11 bytes, characters code page 932 lacks, and the
// characters FAT forbids in labels; a refusal fails with EINVAL and the reason.
Result<std::string> EncodeVolumeLabel(const std::string& utf8);

struct Fat32Input {
    uint64_t partitionBytes = 0;
    uint32_t hiddenSectors = 0;
    uint32_t bytesPerSector = 512;
    uint32_t sectorsPerTrack = 63;
    uint32_t heads = 255;
    std::string labelBytes;     // already in code page 932, at most 11 bytes
    uint32_t clusterBytes = 0;  // 0: choose by size
    uint32_t volumeId = 0;
};

// Builds the boot sector, refusing (false, *why) volumes FAT32 cannot describe: 2^32 sectors or
// more, a cluster count outside FAT32's range, or a cluster size that is no power of two. With
// clusterBytes 0 the size comes from ChooseClusterBytes, grown where that gives more clusters
// than FAT32 allows.
Result<Fat32BootSector> BuildBootSector(const Fat32Input& in);

// Whether a partition of this length can be formatted as FAT32 with this cluster size (0: chosen
// by size), exactly as BuildBootSector judges it.
Status Fat32Fits(uint64_t partitionBytes, uint32_t bytesPerSector, uint32_t clusterBytes);

// Figures every writer derives from the boot sector.
struct Fat32Geometry {
    uint32_t bytesPerSector, sectorsPerCluster, fatSize, totalSectors;
    uint64_t firstDataSector;
    uint64_t clusterCount;
};
Fat32Geometry GeometryOf(const Fat32BootSector& bs);

// What a format with this boot sector writes, as a dry run says it: the file system's figures, the
// signatures it clears first (oldTypes: what the volume holds now), then each structure and the
// sectors of the volume it takes, in the order written; a full format (quick false) also clears
// the data area.
std::vector<std::string> DescribeFat32Writes(const Fat32BootSector& bs, bool quick,
                                             const std::vector<std::string>& oldTypes);

std::vector<uint8_t> MakeFsInfoSector(uint32_t bytesPerSector);
// Entries 0, 1 and 2 (the root directory's end of chain) of a FAT's first sector.
void PutFirstFatEntries(uint8_t* sector);
// FAT date and time; false when the time cannot be expressed (before 1980 or after 2107).
bool ToFatDateTime(const SystemTime& t, uint16_t* date, uint16_t* time);
// The root directory's volume-label entry.
std::array<uint8_t, 32> MakeLabelEntry(const char label[11], uint16_t date, uint16_t time);

}  // namespace qv
