// Whether a drive is read at the sector size it was written with. USB-SATA bridges report a
// disk's sectors as 512 or 4096 bytes, whichever they like; the same disk behind another bridge
// then shows every table entry eight times too early or too late, and "free" space that lies
// inside its partitions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/device/layout.h"

namespace qv::dev {

// Reads n bytes at a byte offset of the drive; false when it cannot.
using ByteReader = std::function<bool(uint64_t offset, uint8_t* out, size_t n)>;

// The sector size the drive's own bytes say it was written with, when that is the other one of
// 512 and 4096 than sectorBytes (what the drive reports); 0 when nothing on the drive disagrees
// with sectorBytes. kind is what the drive was read as at sectorBytes (a table, a file system on
// the whole drive, ...). What counts, each only where it is there at the other size's offsets
// and not at this size's:
// - a FAT, NTFS or exFAT boot sector where a primary entry starts, giving the other size as its
//   bytes per sector; on the whole drive, a boot sector that gives the other size;
// - an extended boot record where the extended partition starts;
// - the GPT header in LBA 1 of a drive with a protective entry;
// - entries that end past the drive at this size and all fit at the other.
// One such finding is enough: a drive that holds anything written at the other size takes no
// table and no format, since every offset the table gives would land elsewhere.
uint32_t WrittenSectorBytes(const ByteReader& read, uint32_t sectorBytes, uint64_t diskBytes,
                            LayoutKind kind);

// Why a drive whose layout is of Kind WrongSectorSize takes nothing: shown with its map region and
// in every refusal on it.
std::string WrongSectorSizeText(const DriveLayoutInformation& layout);

}  // namespace qv::dev
