// The drive scan: a drive's layout turned into the ordered regions the partition map draws, with
// the letter of each partition and the place each free region offers a new partition.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/device/device.h"
#include "engine/device/layout.h"
#include "engine/partitionops.h"
#include "engine/sinks.h"

namespace qv {

// The msgid of the warning about a layout whose partitions are larger than the drive.
extern const char* const kBrokenLayoutText;

// What a region of the map is. Every decision about a region asks this, never its label or colour.
enum class RegionKind : uint8_t {
    Partition,  // a partition the map manages (FAT16, FAT32, NTFS, unformatted), or a file system on
                // the whole drive
    Free,       // free space
    Other,      // a partition of a type the map does not manage (Linux, swap, an extended container
                // that holds nothing, ...): shown as itself, takes nothing, not deleted here
    Gpt,        // a GPT disk as a whole: neither free space nor a partition; takes nothing
    Misread,    // a drive read at another sector size than it was written with, as a whole: its
                // entries name other bytes than its partitions'; takes nothing
    Error,      // the one entry of a drive that could not be scanned
};

// Why a partition region cannot be deleted (None when it can; the delete command still checks the
// table under the drive's lock).
enum class DeleteRefusal : uint8_t {
    None,
    NotAPartition,  // free space, another partition type, a GPT or misread disk, the error entry
    NotLast,        // a partition follows it: only the last one may go
    Fat16,          // FAT16 partitions are left alone
};

// Why a scan failed; the error entry carries it.
enum class ScanFailure : uint8_t {
    None,
    CannotOpen,
    NoMedium,
    LayoutUnreadable,
};

// One region of the map, in disk order: what it is, where, and what may be done with it. How a
// front end names and draws it is not kept here (engine/present.h names it, the window colours it),
// so the same region reads in the language shown at the time it is shown.
struct MapRegion {
    uint32_t size = 0;         // hundredths of a GB (2^30 bytes)
    int slot = 0;              // free space only: the slot code a new partition there is created through
    bool unallocated = false;  // the map's unallocated mark: set exactly on free space
    RegionKind kind = RegionKind::Partition;
    int entry = -1;             // a partition or other partition: its layout entry
    uint8_t partitionType = 0;  // a partition or other partition: its type byte
    char letter = 0;            // a partition: its drive letter, 0 when it has none
    // A file system straight on the drive: the name it goes by ("FAT32", "exFAT"); empty otherwise.
    std::string wholeDiskFs;
    // A drive read at the wrong sector size: the sector size its table was written with.
    uint32_t writtenSectorBytes = 0;
    uint64_t startBytes = 0;  // the region's exact extent on the drive, end exclusive
    uint64_t endBytes = 0;
    // Free space only: whether a partition created through the slot code lands inside this region
    // and nowhere else; when not, why (for a GPT region: why it takes nothing). The largest size
    // that fits there, in bytes.
    bool creatable = false;
    CreateRefusal createRefusal = CreateRefusal::NotFree;
    std::string notCreatable;  // the refusal in full, with the figures behind it; the error
                               // entry: why the drive could not be scanned
    std::string cause;         // the error entry: the system's reason, when it gave one
    uint64_t maxBytes = 0;
    DeleteRefusal deleteRefusal = DeleteRefusal::NotAPartition;
    ScanFailure failure = ScanFailure::None;  // the error entry: why the scan failed
    uint32_t sectorBytes = 512;               // the drive's, for the size bounds
    // What a capacity check found the drive really holds, when less than it reports (0: no check
    // found less); nothing is offered past it.
    uint64_t capacityBytes = 0;

    // Which drive the region lies on, by the device or file itself: a command re-checks it before
    // it acts, so that a region never means another drive's bytes.
    dev::DriveKey drive;
    std::string drivePath;
    // A partition: its Linux partition number (which names its node), the kernel's node for exactly
    // its extent (empty: the kernel has no such partition, or the drive is an image file), whether
    // it holds the running system, and what libblkid finds in it (when the scan probed volumes).
    int number = 0;
    std::string node;
    bool system = false;
    std::string fsType;
    std::string fsLabel;
    std::string fsUuid;

    // The volume of a partition region, by where it lies.
    dev::VolumeLocation Location() const {
        dev::VolumeLocation v;
        v.drivePath = drivePath;
        v.drive = drive;
        v.startBytes = startBytes;
        v.lengthBytes = endBytes - startBytes;
        v.node = node;
        v.imageSectorBytes = sectorBytes;
        return v;
    }

    // What the map keeps as the region's data (its slot code): the slot code of free space, the
    // layout entry of a partition, -1 for anything else.
    int MapData() const {
        if (kind == RegionKind::Free) return slot;
        return kind == RegionKind::Partition || kind == RegionKind::Other ? entry : -1;
    }
};

// The error entry of a drive that could not be scanned, named by the failure's text.
MapRegion ErrorRegion(const std::string& text, uint32_t size, ScanFailure failure);

// What is known of one volume of the scanned drive besides its table entry: its name (a letter
// while letters last, the kernel's node), whether it holds the running system, and what libblkid
// found in it. Matched to a table entry by its exact extent.
struct VolumeFacts {
    uint64_t startBytes = 0;
    uint64_t lengthBytes = 0;
    char letter = 0;
    std::string node;
    bool system = false;
    std::string fsType;
    std::string fsLabel;
    std::string fsUuid;
};

struct ScanInput {
    DiskExtent disk;  // geometry size, real length, sector size
    dev::DriveLayoutInformation layout;
    std::vector<VolumeFacts> volumes;
};

struct ScanResult {
    std::vector<MapRegion> regions;
    bool broken = false;  // a partition larger than the disk stopped the scan
};

// The pure scan over a layout; no device is touched.
ScanResult ScanLayout(const ScanInput& in);

// The region a delete may take: the last partition, when only free space follows it (the
// trailing free space, in two regions where it runs past an MBR's reach); -1 when there is none.
int DeletableRegion(const std::vector<MapRegion>& regions);

// How a drive is scanned.
struct ScanOptions {
    dev::OpenOptions open;
    dev::DeviceProvider* provider = nullptr;  // null: the system's devices
    // Ask libblkid what each partition holds (its file system, label and UUID): a read of each
    // volume, for front ends that show or name them.
    bool probeVolumes = false;
};

// Why a drive has no map: the error entry's text (the message) and kind, and the drive that was
// opened, also when its table could not be read: initialising it then checks that it writes to
// the same drive.
struct ScanError : Error {
    ScanFailure failure = ScanFailure::CannotOpen;
    dev::DriveKey drive;
};

// Opens the drive, reads geometry and layout, names its volumes (the kernel's nodes, the letter
// table's letters) and scans: the map's regions, each knowing its drive. A broken layout is
// reported through messages and still gives a map.
Result<std::vector<MapRegion>, ScanError> ScanDriveMap(const std::string& devicePath,
                                                       const ScanOptions& options, MessageSink& messages);

}  // namespace qv
