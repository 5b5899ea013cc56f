// Partition-table edits as pure functions over a layout value: where a slot code puts a new
// partition, the edited layout of a create, delete or initialise, and the refusals that keep every
// existing partition whole. No device is touched here: CPhysicalDisk runs these under the drive's
// lock, then writes what they planned.
#pragma once

#include <cstdint>
#include <string>

#include "engine/device/layout.h"
#include "engine/device/result.h"

namespace qv {

constexpr uint64_t kMiB = 1048576;

// Why a GPT disk takes no partition: shown with its map region and in every refusal on it. Both
// are msgids: pass them through Tr where they are shown.
extern const char* const kGptDriveText;
// Why space past what an MBR entry can address takes no partition.
extern const char* const kBeyondMbrText;
// Why free space outside the extended partition takes no partition once the table is full.
extern const char* const kPrimariesFullText;
// Why space past what a capacity check found takes no partition: "... holds only %1 GB".
extern const char* const kBeyondCapacityText;

// The first byte no new MBR entry may reach: 2^32 sectors, since an entry's start and length
// are 32-bit sector counts. Every partition and extended partition this program creates lies
// before it.
inline uint64_t MbrLimitBytes(uint32_t sectorBytes) {
    return (uint64_t(1) << 32) * sectorBytes;
}

// "15.9": bytes in GB (2^30 bytes, as the map counts them) with one decimal.
std::string GbFigure(uint64_t bytes);

// A byte extent of a drive, end exclusive: a free region or a partition as the caller saw it.
struct ByteExtent {
    uint64_t startBytes = 0;
    uint64_t endBytes = 0;
};

// What a drive looks like to the planner.
struct DiskExtent {
    uint64_t geometryBytes = 0;  // cylinders x heads x sectors x bytes per sector: the container's end
    uint64_t driveBytes = 0;     // the drive's real length: nothing may reach past it
    uint32_t sectorBytes = 512;
    // What a capacity check found the drive really holds, when less than it reports (0: no check
    // found less): no new partition, extended partition or boot record reaches past it.
    uint64_t capacityBytes = 0;
};

// Why a partition cannot be created somewhere (None when it can).
enum class CreateRefusal : uint8_t {
    None,
    NotFree,         // the place is no free space
    GptDrive,        // the drive holds a GPT
    Misread,         // the drive is read at another sector size than it was written with
    NoTable,         // a file system on the whole drive, or a table that could not be read
    BeyondMbr,       // past what an MBR entry can address
    NoPlace,         // the table has no entry for a partition there
    HidesPartition,  // the free space covers a partition the map does not show
    TooSmall,        // less than 1 MB where the partition would start
    TableRefused,    // the table edit itself is refused
    PrimariesFull,   // free space outside the extended partition, and all four primary entries used
    BeyondCapacity,  // past what a capacity check found the drive really holds
};

// Where a partition created with a slot code would start, and the furthest it may reach.
struct Placement {
    int entry = -1;           // the layout entry that receives the new partition
    uint64_t startBytes = 0;  // first byte of the new partition
    uint64_t limitBytes = 0;  // it must end at or before this (the disk, or its extended partition)
};

// Why a slot code cannot take a partition on a layout: the reason in words (EINVAL) and its kind.
struct PlacementRefusal : Error {
    CreateRefusal kind = CreateRefusal::NoPlace;
};

// Works out the placement of a slot code on a layout without regard to the size. Codes that give
// no usable table, codes whose moved or new entries would land on used slots, drives that hold
// no MBR table, and places past what an MBR entry can address are refused.
Result<Placement, PlacementRefusal> PlaceSlotCode(const dev::DriveLayoutInformation& layout, int slotCode,
                                                  const DiskExtent& disk);

// The layout entry a slot code's partition lands in; the format step looks the partition up there.
int EntryOfSlotCode(int slotCode);

// The create edit: the layout with a new FAT32 partition of sizeMB MiB at the slot code. Refuses
// (false, *why) when the new entry, its container or its link would reach past the disk or the
// extended partition, or overlap any existing entry or extended boot record. Refusals fail with
// EINVAL and the reason.
Result<dev::DriveLayoutInformation> PlanCreatePartition(const dev::DriveLayoutInformation& current,
                                                        int slotCode, unsigned int sizeMB,
                                                        const DiskExtent& disk);

// The delete edit of one partition entry. Only the last partition of the table may go: one that
// another partition follows is refused (a logical drive would take every later one with its
// extended boot record, and a primary would leave a gap the map does not show), as is an entry
// that holds no partition. A logical drive goes with its extended boot record and the container
// or link that pointed to it.
Result<dev::DriveLayoutInformation> PlanDeletePartition(const dev::DriveLayoutInformation& current,
                                                        int entryIndex);

// The empty table: four cleared primary entries and the given disk identifier.
dev::DriveLayoutInformation PlanInitializeDrive(uint32_t diskIdentifier);

// A fresh disk identifier: random and never 0, so that two initialised drives (and their
// partitions' PARTUUIDs) differ.
uint32_t NewDiskIdentifier();

}  // namespace qv
