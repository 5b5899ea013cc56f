// The letter table: drive letters as names for the volumes of every known drive. A letter is only a
// name: every volume is known by its drive and its bytes there (engine/device/drivekey.h), a
// volume without a letter is still a volume, and a letter names whatever volume holds it now, so a
// command aimed by a letter re-checks what it found.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/device/drivekey.h"
#include "engine/device/layout.h"

namespace qv {

struct LetteredVolume {
    char letter = 0;  // 0 when the letters ran out
    dev::VolumeLocation where;
};

// A layout the caller has read anyway, by its drive: the table takes an image's volumes from it
// instead of reading the file again.
struct KnownLayout {
    dev::DriveKey drive;
    const dev::DriveLayoutInformation* layout = nullptr;
};

// Every volume of every known drive gets a letter, the lowest free one from C, while letters last;
// C is the volume that holds "/". A letter stays with its volume (the same drive and bytes) for the
// life of the table; a volume that went frees its letter. Known drives are the machine's whole
// disks (their volumes are the partitions the kernel has, or the whole disk where the system knows
// it holds a file system) and the image files registered here (their volumes are the partitions of
// their tables, or the whole file where it holds a file system). Reading the table never opens
// another block device: what the kernel and udev know of a disk is enough to name its volumes.
// Safe to use from any thread.
class LetterTable {
  public:
    static LetterTable& Instance();

    // Adds an image file to the known drives (its canonical path); sector size for reading it.
    void RegisterImage(const std::string& path, uint32_t sectorBytes = 512);
    std::vector<std::string> Images() const;
    uint32_t ImageSectorBytes(const std::string& path) const;
    // Restricts the machine's own disks to those listed (tests keep the host's disks out).
    void SetMachineDisks(std::optional<std::vector<std::string>> nodes);
    std::vector<std::string> MachineDisks() const;

    // Every volume of every known drive, read afresh, in the drives' order; letters as far as
    // they go.
    std::vector<LetteredVolume> Read(const std::vector<KnownLayout>& known = {});
    // The volumes with letters, in letter order, after a fresh read.
    std::vector<LetteredVolume> Volumes();
    std::optional<LetteredVolume> Lookup(char letter);
    // The mask of present letters (bit n = 'A' + n), after a fresh read.
    uint32_t GetLogicalDrives();

  private:
    using DriveList = std::vector<std::pair<std::string, uint32_t>>;  // path, image sector size
    DriveList KnownDrives() const;

    mutable std::mutex m_mutex;
    DriveList m_images;
    std::optional<std::vector<std::string>> m_machineDisks;
    std::vector<LetteredVolume> m_lettered;  // remembered: a letter stays with its volume
};

// The letter of "\\.\E:", "E:", "E:\\" or "e:"; 0 when the text names no letter.
char LetterOfPath(const std::string& path);

// The letter a volume has among volumes, 0 when none.
char LetterAt(const std::vector<LetteredVolume>& volumes, const dev::VolumeLocation& where);

}  // namespace qv
