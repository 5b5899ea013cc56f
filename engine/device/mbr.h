// The MBR codec: the MBR and the chain of extended boot records, both ways, as one layout value.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/device/layout.h"

namespace qv::dev {

// Reads one sector (sectorBytes long) at a logical block address; false when it cannot.
using SectorReader = std::function<bool(uint64_t lba, uint8_t* out)>;

// Reads the MBR and follows the EBR chain into a layout. Never trusts the disk: a chain that
// loops, leaves the extended partition or the disk, or lacks a signature ends where it breaks;
// entries are reported as they stand, and writing such a layout back is refused by the encoder.
// Returns 0, or an errno value: EIO when a sector cannot be read, EOVERFLOW when the chain needs
// more entries than the 40 a layout holds.
int DecodeMbr(const SectorReader& read, uint32_t sectorBytes, uint64_t diskBytes,
              DriveLayoutInformation* out);

// Checks that a layout describes a table that can be written: entries inside the disk and on
// sector boundaries, at most one extended partition, logical drives and their boot records inside
// it, links that chain, nothing overlapping. Returns true, or false with the reason in *why.
bool ValidateLayout(const DriveLayoutInformation& layout, uint32_t sectorBytes, uint64_t diskBytes,
                    std::string* why);

struct SectorWrite {
    uint64_t lba = 0;
    std::vector<uint8_t> bytes;
};

// Encodes a validated layout into the sectors to write: the MBR (its boot code taken from
// oldSector0 when given, else zeros) and one extended boot record per logical group.
// Returns false with *why when the layout is not valid; nothing is produced then.
bool EncodeMbr(const DriveLayoutInformation& layout, uint32_t sectorBytes, uint64_t diskBytes,
               const DiskGeometry& geometry, const uint8_t* oldSector0, std::vector<SectorWrite>* out,
               std::string* why);

// The Linux partition number of a layout entry (primary slot i -> i + 1, the k-th logical drive
// -> 4 + k), which names its device node; 0 for entries that get no node (containers, links).
int LinuxPartitionNumber(const DriveLayoutInformation& layout, int entry);

}  // namespace qv::dev
