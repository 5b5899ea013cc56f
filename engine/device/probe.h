// What libblkid finds on a drive or inside a volume, and erasing what must not stay there: the one
// place the device layer asks libblkid.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/device/device.h"

namespace qv::dev {

// The signatures (file systems, RAID, LVM, swap) in the window [base, base + length) of an open
// file or device, in libblkid's probing order. False with LastError() when it cannot be probed.
bool ListSignaturesAt(int fd, uint64_t base, uint64_t length, uint32_t sectorBytes,
                      std::vector<VolumeSignature>* out);

// Erases, through fd, the magic of every signature in the window whose type is not keep, until
// libblkid finds none; every other byte stays as it is. A magic libblkid places outside the window
// is not touched: the call then fails with ERANGE. *wiped, when given, counts the magics erased.
bool WipeSignaturesAt(int fd, uint64_t base, uint64_t length, uint32_t sectorBytes, const std::string& keep,
                      int* wiped = nullptr);

// Whether the drive behind fd holds a file system straight on it with no partition table; its
// type ("vfat", "ext4", ...) and version ("FAT32") as libblkid names them.
bool ProbeWholeDisk(int fd, uint32_t sectorBytes, std::string* type, std::string* version);

// The partition type a whole-device file system is shown with.
uint8_t TypeOfFilesystem(const std::string& type, const std::string& version);

}  // namespace qv::dev
