#include "engine/device/sectorsize.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/text/tr.h"

namespace qv::dev {

namespace {

// Every field looked at lies in the first 512 bytes of a sector, the signature at 510 included
// (a 4096-byte boot sector or table sector keeps it there too).
constexpr size_t kProbeBytes = 512;

uint16_t Le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
uint32_t Le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}
bool Signed(const uint8_t* s) {
    return s[510] == 0x55 && s[511] == 0xAA;
}
bool IsSectorSize(uint32_t v) {
    return v == 512 || v == 1024 || v == 2048 || v == 4096;
}

// The bytes per sector a FAT, NTFS or exFAT boot sector gives; 0 when the sector is none of them.
uint32_t BootSectorBytes(const uint8_t* b) {
    if (!Signed(b)) return 0;
    if (std::memcmp(b + 3, "NTFS    ", 8) == 0) return IsSectorSize(Le16(b + 11)) ? Le16(b + 11) : 0;
    if (std::memcmp(b + 3, "EXFAT   ", 8) == 0) return b[108] >= 9 && b[108] <= 12 ? 1u << b[108] : 0;
    // FAT: the jump, then the BPB fields every FAT driver checks before it mounts a volume.
    const bool jump = (b[0] == 0xEB && b[2] == 0x90) || b[0] == 0xE9;
    const uint8_t clusterSectors = b[13];
    const uint8_t media = b[21];
    if (!jump || !IsSectorSize(Le16(b + 11)) || clusterSectors == 0 ||
        (clusterSectors & (clusterSectors - 1)) != 0 || Le16(b + 14) == 0 || b[16] == 0 ||
        (media != 0xF0 && media < 0xF8))
        return 0;
    return Le16(b + 11);
}

// An extended boot record: the signature, a first entry that is empty or a logical drive, a
// second that is empty or a link onwards, the other two empty. A boot sector is none, even where
// its code leaves the entry area blank.
bool IsExtendedBootRecord(const uint8_t* s) {
    if (!Signed(s) || BootSectorBytes(s) != 0) return false;
    for (int i = 0; i < 4; ++i) {
        const uint8_t* e = s + 446 + 16 * i;
        if (std::all_of(e, e + 16, [](uint8_t b) { return b == 0; })) continue;
        const uint8_t type = e[4];
        if (i >= 2 || (e[0] != 0 && e[0] != 0x80) || Le32(e + 8) == 0 || Le32(e + 12) == 0) return false;
        if (i == 0 && (type == kTypeEmpty || IsContainerType(type))) return false;
        if (i == 1 && !IsContainerType(type)) return false;
    }
    return true;
}

}  // namespace

uint32_t WrittenSectorBytes(const ByteReader& read, uint32_t sectorBytes, uint64_t diskBytes,
                            LayoutKind kind) {
    const uint32_t other = sectorBytes == 512 ? 4096 : sectorBytes == 4096 ? 512 : 0;
    if (other == 0) return 0;
    std::vector<uint8_t> sector(kProbeBytes);
    // The 512 bytes at an offset, or null where the drive has none or they cannot be read.
    const auto at = [&](uint64_t offset) -> const uint8_t* {
        if (offset > diskBytes || diskBytes - offset < kProbeBytes ||
            !read(offset, sector.data(), kProbeBytes))
            return nullptr;
        return sector.data();
    };

    if (kind == LayoutKind::WholeDiskFilesystem) {
        const uint8_t* s = at(0);
        return s && BootSectorBytes(s) == other ? other : 0;
    }
    if (kind != LayoutKind::Mbr && kind != LayoutKind::Gpt) return 0;
    std::vector<uint8_t> mbr(kProbeBytes);
    if (diskBytes < kProbeBytes || !read(0, mbr.data(), kProbeBytes) || !Signed(mbr.data())) return 0;

    if (kind == LayoutKind::Gpt) {
        const auto header = [&](uint64_t offset) {
            const uint8_t* s = at(offset);
            return s && std::memcmp(s, "EFI PART", 8) == 0;
        };
        if (!header(sectorBytes) && header(other)) return other;
    }

    // The sector sizes are powers of two below 2^13 and the fields 32 bits: no product overflows.
    bool pastHere = false, fitThere = true;
    for (int i = 0; i < 4; ++i) {
        const uint8_t* e = mbr.data() + 446 + 16 * i;
        const uint8_t type = e[4];
        const uint64_t start = Le32(e + 8), count = Le32(e + 12);
        if (type == kTypeEmpty || count == 0) continue;
        pastHere |= (start + count) * sectorBytes > diskBytes;
        fitThere &= (start + count) * other <= diskBytes;
        if (start == 0 || type == kTypeGptProtective) continue;
        // What the entry points at must be there at this size; found only at the other size, the
        // drive was written with that one.
        if (IsContainerType(type)) {
            const uint8_t* here = at(start * sectorBytes);
            if (here && IsExtendedBootRecord(here)) continue;
            const uint8_t* there = at(start * other);
            if (there && IsExtendedBootRecord(there)) return other;
        } else {
            const uint8_t* here = at(start * sectorBytes);
            if (here && BootSectorBytes(here) == sectorBytes) continue;
            const uint8_t* there = at(start * other);
            if (there && BootSectorBytes(there) == other) return other;
        }
    }
    // Read at 4096 what was written at 512, every entry lies eight times further out: partitions
    // that together fill more than an eighth of the drive then run past its end.
    if (other < sectorBytes && pastHere && fitThere) return other;
    return 0;
}

std::string WrongSectorSizeText(const DriveLayoutInformation& layout) {
    // Only the two sizes are told apart: the drive reports the one it was not written with.
    const uint32_t writtenSectorBytes = layout.WrittenSectorBytes;
    const uint32_t sectorBytes = writtenSectorBytes == 512 ? 4096 : 512;
    return Format(Tr("the drive reports %1-byte sectors, but its partition table and volumes were written "
                     "with %2-byte sectors: it is read at the wrong sector size (as through another USB "
                     "adapter), so every offset of its table would land on other bytes. Nothing is "
                     "written to it until it is read with %2-byte sectors again"),
                  sectorBytes, writtenSectorBytes);
}

}  // namespace qv::dev
