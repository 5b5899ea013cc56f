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

// Colours of the map, 0x00BBGGRR.
constexpr uint32_t kColorFree = 0xB4B4B4;         // RGB(180,180,180)
constexpr uint32_t kColorFormatted = 0xFFFFC8;    // RGB(200,255,255)
constexpr uint32_t kColorUnformatted = 0x00FFFF;  // RGB(255,255,0)
constexpr uint32_t kColorError = 0x0000FA;        // RGB(250,0,0): the callers' error entry
constexpr uint32_t kColorForeign = 0xE6D2D2;      // RGB(210,210,230): a table this program does not write
constexpr uint32_t kColorOther = 0xAFD6EE;        // RGB(238,214,175): a partition this map does not manage

// Msgids, shown through Tr: the label of free space, and the warning about a layout whose
// partitions are larger than the drive.
extern const char* const kUnallocatedLabel;
extern const char* const kBrokenLayoutText;

// What a region of the map is. Every decision about a region asks this, never its label or colour.
enum class RegionKind : uint8_t {
    Partition,  // a partition the map manages (FAT16, FAT32, NTFS, unformatted), or a file system on
                // the whole drive
    Free,       // free space
    Other,      // a partition of a type the map does not manage (Linux, swap, an extended container
                // that holds nothing, ...): shown as itself, takes nothing, not deleted here
    Gpt,        // a GPT disk as a whole: neither free space nor a partition; takes nothing
    Error,      // the one entry of a drive that could not be scanned
};

// Why a partition region cannot be deleted (None when it can; the delete command still checks the
// table under the drive's lock).
enum class DeleteRefusal : uint8_t {
    None,
    NotAPartition,  // free space, another partition type, a GPT disk, the error entry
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

extern const char kGptRegionLabel[];  // "GPT"

// One region of the map, in disk order.
struct MapRegion {
    std::string label;  // "Unallocated" in the language shown, or "E: FAT32"
    uint32_t size = 0;  // hundredths of a GB (2^30 bytes)
    int slot = 0;       // free space only: the slot code a new partition there is created through
    uint32_t color = 0;
    bool unallocated = false;  // the map's unallocated mark: set exactly on free space
    RegionKind kind = RegionKind::Partition;
    int entry = -1;             // a partition or other partition: its layout entry
    uint8_t partitionType = 0;  // a partition or other partition: its type byte
    char letter = 0;            // a partition: its drive letter, 0 when it has none
    uint64_t startBytes = 0;    // the region's exact extent on the drive, end exclusive
    uint64_t endBytes = 0;
    // Free space only: whether a partition created through the slot code lands inside this region
    // and nowhere else; when not, why (for a GPT region: why it takes nothing). The largest size
    // that fits there, in bytes.
    bool creatable = false;
    CreateRefusal createRefusal = CreateRefusal::NotFree;
    std::string notCreatable;  // the refusal in full, with the figures behind it
    uint64_t maxBytes = 0;
    DeleteRefusal deleteRefusal = DeleteRefusal::NotAPartition;
    ScanFailure failure = ScanFailure::None;  // the error entry: why the scan failed
    uint32_t sectorBytes = 512;               // the drive's, for the size bounds
    // What a capacity check found the drive really holds, when less than it reports (0: no check
    // found less); nothing is offered past it.
    uint64_t capacityBytes = 0;

    // What the map keeps as the region's data (its slot code): the slot code of free space, the
    // layout entry of a partition, -1 for anything else.
    int MapData() const {
        if (kind == RegionKind::Free) return slot;
        return kind == RegionKind::Partition || kind == RegionKind::Other ? entry : -1;
    }
};

// The error entry of a drive that could not be scanned: the failure's text as its label.
MapRegion ErrorRegion(const std::string& text, uint32_t size, ScanFailure failure);

// The name the map gives a partition type it does not manage ("Linux", "Linux swap", ...).
std::string OtherTypeName(uint8_t type);

// A present drive letter and the length of the volume behind it, in rising letter order. Where
// the letter table knows where the volume lies (drive and start), that is given too.
struct LetterLength {
    LetterLength() = default;
    LetterLength(char l, uint64_t length, std::string drive = {}, uint64_t start = 0)
        : letter(l), lengthBytes(length), drivePath(std::move(drive)), startBytes(start) {}
    char letter = 0;
    uint64_t lengthBytes = 0;
    std::string drivePath;  // canonical path of the volume's drive; empty when unknown
    uint64_t startBytes = 0;
};

struct ScanInput {
    DiskExtent disk;  // geometry size, real length, sector size
    dev::DriveLayoutInformation layout;
    std::vector<LetterLength> letters;
    // The scanned drive's canonical path. A letter whose volume is known to lie on another drive,
    // or elsewhere on this one, is not this partition's, however equal the lengths.
    std::string drivePath;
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

// Opens the drive (through provider when given), reads geometry, layout and the present letters,
// and scans. 0 with *regions filled; 1 with *strError set and nothing added. A broken layout is
// reported through messages and still gives 0.
// *failure (when given) says why a scan failed.
int ScanDrive(const std::string& devicePath, const dev::OpenOptions& options, MessageSink& messages,
              std::vector<MapRegion>* regions, std::string* strError, dev::DeviceProvider* provider = nullptr,
              ScanFailure* failure = nullptr);

}  // namespace qv
