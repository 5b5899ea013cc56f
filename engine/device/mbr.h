// The MBR codec: the MBR and the chain of extended boot records, both ways, as one layout value.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/device/layout.h"
#include "engine/device/result.h"

namespace qv::dev {

// Reads one sector (sectorBytes long) at a logical block address; false when it cannot.
using SectorReader = std::function<bool(uint64_t lba, uint8_t* out)>;

// Reads the MBR and follows the EBR chain into a layout. Never trusts the disk: a chain that
// loops, leaves the extended partition or the disk, or lacks a signature ends where it breaks;
// entries are reported as they stand, and writing such a layout back is refused by the encoder.
// The layout's Kind is Empty without a boot signature, Gpt with a protective entry, else Mbr.
// Fails with EIO when a sector cannot be read, EOVERFLOW when the chain needs more entries than
// a layout holds; the failure keeps what was read up to there (the primary entries still tell
// the sector size a table was written with).
struct MbrReadError : Error {
    DriveLayoutInformation asRead;
};
Result<DriveLayoutInformation, MbrReadError> DecodeMbr(const SectorReader& read, uint32_t sectorBytes,
                                                       uint64_t diskBytes);

// Checks that a layout describes a table that can be written: entries inside the disk and on
// sector boundaries, at most one extended partition, logical drives and their boot records inside
// it, links that chain, nothing overlapping. Fails with EINVAL and the reason.
Status ValidateLayout(const DriveLayoutInformation& layout, uint32_t sectorBytes, uint64_t diskBytes);

// Bytes to write at a logical block address: one sector, or a run of them (clearing).
struct SectorWrite {
    uint64_t lba = 0;
    std::vector<uint8_t> bytes;
};

// Encodes a validated layout into the sectors to write, in the order they must be written: the
// MBR (its boot code taken from oldSector0 when given, else zeros) and one extended boot record
// per logical group. Every record comes before the sector that links to it (the last record
// first, the MBR last), so that a write cut short anywhere (a kill, an I/O error) leaves the
// drive with its old chain or its new one.
//
// With current, a reader of the drive as it stands, the list also holds what must be cleared:
// the GPT headers and entry arrays of a drive that has a protective entry (first, while the
// protective MBR still marks the drive as GPT), and the records of the old chain that the new one
// drops (last, once nothing links to them). Nothing is cleared inside a partition of the new
// layout. Sectors that already hold their new bytes are left out of the list.
//
// The order holds against power loss only when each write is on the medium before the next.
// Fails as ValidateLayout does when the layout is not valid.
Result<std::vector<SectorWrite>> EncodeMbr(const DriveLayoutInformation& layout, uint32_t sectorBytes,
                                           uint64_t diskBytes, const DiskGeometry& geometry,
                                           const uint8_t* oldSector0, const SectorReader& current = nullptr);

// The Linux partition number of a layout entry (primary slot i -> i + 1, the k-th logical drive
// -> 4 + k), which names its device node; 0 for entries that get no node (containers, links).
int LinuxPartitionNumber(const DriveLayoutInformation& layout, int entry);

}  // namespace qv::dev
