// The drive records the engine works with: geometry and the partition layout.
#pragma once

#include <cstdint>
#include <string>

namespace qv::dev {

struct DiskGeometry {
    int64_t Cylinders = 0;
    uint32_t MediaType = 0;          // 12: fixed medium; 11: removable
    uint32_t TracksPerCylinder = 0;  // heads
    uint32_t SectorsPerTrack = 0;
    uint32_t BytesPerSector = 0;
    // The bytes the geometry describes: whole cylinders, which may stop short of the drive's end.
    uint64_t Bytes() const {
        return uint64_t(Cylinders) * TracksPerCylinder * SectorsPerTrack * BytesPerSector;
    }
};

// One partition entry as the engine sees it. Offsets and lengths are bytes from the start of the
// disk; HiddenSectors is the entry's own relative start field as it stands in its table sector.
struct PartitionInformation {
    int64_t StartingOffset = 0;
    int64_t PartitionLength = 0;
    uint32_t HiddenSectors = 0;
    uint32_t PartitionNumber = 0;
    uint8_t PartitionType = 0;
    bool BootIndicator = false;
    bool RecognizedPartition = false;
    bool RewritePartition = false;

    bool IsEmpty() const { return PartitionType == 0 && PartitionLength == 0; }
};

// The most logical drives a layout holds. A chain of extended boot records that goes on past it is
// refused as unreadable: the bound keeps a hostile chain from reading the whole extended partition
// record by record, while a disk that partitioning tools made holds far fewer.
constexpr int kMaxLogicalDrives = 128;
constexpr int kLayoutEntries = 4 + 4 * kMaxLogicalDrives;

// What a drive holds, decided where its first sectors are read. The engine writes MBR tables
// only: a drive of any other kind takes no partition until it is initialised.
enum class LayoutKind : uint8_t {
    Mbr,                  // an MBR table (the kind of every layout the planners build)
    Gpt,                  // a protective MBR entry (0xEE): the drive is partitioned by GPT
    WholeDiskFilesystem,  // a file system straight on the drive, no table
    Empty,                // no table and nothing recognisable
    Unreadable,           // the table could not be read
    WrongSectorSize,      // written with another sector size than the drive reports now: every
                          // offset its table gives lands on other bytes
};

// Entries 0-3 are the four primary slots. For the k-th extended boot record (k = 1, 2, ...)
// entries 4k..4k+3 belong to it: the logical drive in 4k, the link to the next record in 4k+1,
// and 4k+2, 4k+3 stay empty. PartitionCount is a multiple of 4.
struct DriveLayoutInformation {
    uint32_t PartitionCount = 0;
    uint32_t Signature = 0;
    PartitionInformation PartitionEntry[kLayoutEntries];
    // What the drive holds; every decision that depends on it asks this, never the name below.
    LayoutKind Kind = LayoutKind::Mbr;
    // With Kind WholeDiskFilesystem: the file system's name as libblkid gives it ("vfat", "ext4",
    // ...), for display only. The layout then holds one entry that covers the drive, so nothing
    // offers free space on top of that file system.
    char WholeDiskFilesystem[16] = {};
    // With Kind WrongSectorSize: the sector size the drive was written with (512 or 4096). The
    // entries are as read at the drive's own size, which misplaces every one of them.
    uint32_t WrittenSectorBytes = 0;
};

// Partition types the engine writes or must recognise.
enum PartitionTypes : uint8_t {
    kTypeEmpty = 0x00,
    kTypeFat16 = 0x04,
    kTypeExtended = 0x05,
    kTypeFat16Big = 0x06,
    kTypeNtfs = 0x07,
    kTypeFat32 = 0x0B,
    kTypeFat32Lba = 0x0C,
    kTypeExtendedLba = 0x0F,
    kTypeLinuxExtended = 0x85,
    kTypeGptProtective = 0xEE,
};

inline bool IsContainerType(uint8_t t) {
    return t == kTypeExtended || t == kTypeExtendedLba || t == kTypeLinuxExtended;
}

}  // namespace qv::dev
