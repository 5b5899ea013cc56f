// The letter table: drive letters for the volumes of every known drive.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/device/layout.h"

namespace qv::dev {

struct VolumeEntry {
    char letter = 0;
    std::string drivePath;    // the whole drive (device node or image file)
    uint64_t startBytes = 0;  // where the volume lies on the drive
    uint64_t lengthBytes = 0;
    std::string node;  // the device node to open; empty for a window into an image file
    uint32_t imageSectorBytes = 512;
};

// Every data partition of every known drive gets a letter, the lowest free one from C; C is the
// volume that holds "/". A letter stays with its volume (same drive, start and length) for the
// life of the process; a vanished volume frees its letter. Known drives are the machine's whole
// disks and the image files registered here. Safe to use from the worker thread too.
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

    // Re-reads every known drive and returns the mask of present letters (bit n = 'A' + n).
    uint32_t GetLogicalDrives();
    std::optional<VolumeEntry> Lookup(char letter);  // after a fresh read
    std::vector<VolumeEntry> Volumes();              // after a fresh read

    // For a process that reads the letters once and ends (a command that prints one drive's map):
    // nothing it reads is kept for a later read, so that a read for one drive may skip the
    // drives whose volumes take their letters after that drive's.
    void SetReadOnce(bool once);
    // Whether VolumesFor reads only some drives now: the table is read once and nothing is kept.
    // Those drives are then read one after another on the calling thread.
    bool ReadsOnlySomeDrives() const;
    // The volumes with letters, every one of drivePath's among them, with the letters a fresh
    // read of every drive gives them. Once the table has been read in this process, or when it is
    // not read once, or drivePath is no known drive, this is Volumes(). Otherwise only the known
    // drives up to drivePath are read (their volumes take letters first, in the drives' order),
    // and what is read is not kept.
    std::vector<VolumeEntry> VolumesFor(const std::string& drivePath);

  private:
    using DriveList = std::vector<std::pair<std::string, uint32_t>>;  // path, image sector size
    void Refresh();
    DriveList KnownDrives() const;
    static std::vector<VolumeEntry> ScanDrives(const DriveList& drives, bool sideBySide);
    // Letters for freshly read volumes: the root volume takes C, a volume in remembered keeps
    // its letter, the others take the lowest free ones from D, in order.
    static std::vector<VolumeEntry> AssignLetters(std::vector<VolumeEntry> fresh,
                                                  const std::vector<VolumeEntry>& remembered);

    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, uint32_t>> m_images;
    std::optional<std::vector<std::string>> m_machineDisks;
    std::vector<VolumeEntry> m_volumes;  // with letters assigned
    bool m_readOnce = false;
};

// A layout a caller is reading anyway (a scan reads its drive's): while the offer lives, the
// letter table takes the layout of that block device from it instead of reading the drive a
// second time. An offer that yields nothing leaves the table to read the drive itself.
class LayoutOffer {
  public:
    using Layout = std::shared_future<std::optional<DriveLayoutInformation>>;
    LayoutOffer(dev_t devno, Layout layout);
    ~LayoutOffer();
    LayoutOffer(const LayoutOffer&) = delete;
    LayoutOffer& operator=(const LayoutOffer&) = delete;

  private:
    dev_t m_devno;
};

// The letter of "\\.\E:", "E:", "E:\\" or "e:"; 0 when the text names no letter.
char LetterOfPath(const std::string& path);

// After a create: polls the letter table every 100 ms, up to timeoutMs, for a letter whose
// volume is exactly the new partition (same drive, start and length), and returns its volume
// path ("\\.\E:"), or empty. Letters not in lettersBefore are looked at first; a letter that was
// present before counts too, because a letter freed by a volume that vanished meanwhile goes to
// the next new volume. A volume that appeared on another drive meanwhile is passed over.
std::string WaitForNewVolume(uint32_t lettersBefore, const std::string& drivePath,
                             const PartitionInformation& partition, int timeoutMs);

}  // namespace qv::dev
