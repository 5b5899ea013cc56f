#include "engine/scan.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "engine/device/error.h"
#include "engine/device/letters.h"

namespace qv {

const char kUnallocatedLabel[] = "未割り当て";
const char kBrokenLayoutText[] =
    "パーティションが崩壊しています。\nドライブを初期化してからやり直してください。";

namespace {

constexpr double kGB = 1073741824.0;
constexpr int64_t kLeadingGapBytes = 1048576;  // a first partition at or below 1 MiB leaves no gap
constexpr int64_t kInnerGapBytes = 5242880;    // smaller gaps are alignment slack, not free space

struct TypeLook {
    const char* suffix;
    uint32_t color;
};

bool LookOfType(uint8_t type, TypeLook* out) {
    switch (type) {
        case 0x04:
            *out = {" FAT16", kColorFormatted};
            return true;
        case 0x06:
            *out = {" 未フォーマット", kColorUnformatted};
            return true;
        case 0x07:
        case 0x80:
            *out = {" NTFS", kColorFormatted};
            return true;
        case 0x0B:
        case 0x0C:
            *out = {" FAT32", kColorFormatted};
            return true;
        default:
            return false;
    }
}

// Hundredths of a GB as the map stores them; a hostile table cannot push the value out of range.
uint32_t Hundredths(double value) {
    if (!(value > 0)) return 0;
    if (value >= 4294967295.0) return UINT32_MAX;
    return uint32_t(value);
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
    int64_t r;
    return __builtin_add_overflow(a, b, &r) ? (b > 0 ? INT64_MAX : INT64_MIN) : r;
}

uint64_t Clamp(int64_t v) {
    return v < 0 ? 0 : uint64_t(v);
}

// Whether a free region can take a partition through its slot code: the placement must fall
// inside the region, and the region must not hide any entry that the map does not show.
void MarkCreatable(const dev::DriveLayoutInformation& layout, const DiskExtent& disk, MapRegion* r) {
    const Placement place = PlaceSlotCode(layout, r->slot, disk);
    if (!place.ok) {
        r->notCreatable = place.why;
        return;
    }
    if (place.startBytes < r->startBytes || place.startBytes >= r->endBytes) {
        r->notCreatable = "a partition made through slot code " + std::to_string(r->slot) +
                          " would be placed at byte " + std::to_string(place.startBytes) +
                          ", outside this free region";
        return;
    }
    int container = -1;
    for (int i = 0; i < 4; ++i)
        if (dev::IsContainerType(layout.PartitionEntry[i].PartitionType)) container = i;
    const bool inside = place.entry >= 4;
    for (uint32_t i = 0; i < layout.PartitionCount && i < uint32_t(dev::kLayoutEntries); ++i) {
        const dev::PartitionInformation& p = layout.PartitionEntry[i];
        if (p.IsEmpty() || (inside && int(i) == container)) continue;
        const uint64_t s = Clamp(p.StartingOffset);
        const uint64_t e = Clamp(SaturatingAdd(p.StartingOffset, p.PartitionLength));
        if (s < r->endBytes && e > r->startBytes) {
            r->notCreatable =
                "this free region covers layout entry " + std::to_string(i) + ", which the map does not show";
            return;
        }
    }
    const uint64_t end = std::min(r->endBytes, place.limitBytes);
    r->maxBytes = end - place.startBytes;
    if (r->maxBytes < kMiB) {
        r->notCreatable = "less than 1 MB is free where the partition would be placed";
        return;
    }
    r->creatable = true;
}

MapRegion FreeRegion(double gb, bool rounded, int slot, uint64_t start, uint64_t end) {
    MapRegion r;
    r.label = kUnallocatedLabel;
    r.size = Hundredths(gb * 100 + (rounded ? 0.5 : 0));
    r.slot = slot;
    r.color = kColorFree;
    r.unallocated = true;
    r.startBytes = start;
    r.endBytes = std::max(start, end);
    return r;
}

}  // namespace

ScanResult ScanLayout(const ScanInput& in) {
    ScanResult out;
    const dev::DriveLayoutInformation& l = in.layout;
    const double diskGB = double(in.disk.geometryBytes) / kGB;
    // A partition may run to the drive's real end, a little past its geometry size; only one
    // larger than the drive itself is broken.
    const double driveGB = double(std::max(in.disk.geometryBytes, in.disk.driveBytes)) / kGB;
    int64_t prevEnd = 0;
    double sum = 0;
    int trailingSlot = 0;
    uint64_t lastShownEnd = 0;
    uint32_t given = 0;
    const bool wholeDisk = l.WholeDiskFilesystem[0] != '\0';
    const uint32_t count = std::min<uint32_t>(l.PartitionCount, dev::kLayoutEntries);

    for (uint32_t i = 0; i < count; ++i) {
        const dev::PartitionInformation& p = l.PartitionEntry[i];
        TypeLook look{};
        bool known = LookOfType(p.PartitionType, &look);
        std::string suffix = known ? look.suffix : "";
        if (wholeDisk && i == 0 && !(p.PartitionType == dev::kTypeFat32Lba)) {
            // A file system straight on the drive is shown by its own name.
            suffix = " " + std::string(l.WholeDiskFilesystem,
                                       strnlen(l.WholeDiskFilesystem, sizeof l.WholeDiskFilesystem));
            look.color = kColorFormatted;
            known = true;
        }
        if (p.PartitionLength == 0 || p.PartitionNumber == 0 || !known) continue;

        if (i == 0 && p.StartingOffset > kLeadingGapBytes) {
            const double g = double(p.StartingOffset - kLeadingGapBytes) / kGB;
            out.regions.push_back(
                FreeRegion(g, true, -1, uint64_t(kLeadingGapBytes), uint64_t(p.StartingOffset)));
            sum += g;
        }
        if (i > 0 && p.StartingOffset > SaturatingAdd(prevEnd, kInnerGapBytes)) {
            const double g = (double(p.StartingOffset) - double(prevEnd)) / kGB;
            out.regions.push_back(FreeRegion(g, true, -2, Clamp(prevEnd), Clamp(p.StartingOffset)));
            sum += g;
        }
        prevEnd = SaturatingAdd(p.StartingOffset, p.PartitionLength);
        const double gb = double(p.PartitionLength) / kGB;
        if (driveGB < gb) {
            out.broken = true;
            break;
        }

        char letter = 0;
        for (const LetterLength& c : in.letters) {
            if (c.letter < 'A' || c.letter > 'Z') continue;
            const uint32_t bit = 1u << (c.letter - 'A');
            const bool elsewhere =
                !in.drivePath.empty() && !c.drivePath.empty() &&
                (c.drivePath != in.drivePath || c.startBytes != uint64_t(p.StartingOffset));
            if (p.PartitionLength > 0 && c.lengthBytes == uint64_t(p.PartitionLength) && !(given & bit) &&
                !elsewhere) {
                letter = c.letter;
                given |= bit;
                break;
            }
        }
        if (letter == 0 && !(wholeDisk && i == 0)) continue;

        MapRegion r;
        r.label = letter ? std::string(1, letter) + ":" + suffix : suffix.substr(1);
        r.size = Hundredths(gb * 100 + 0.5);
        r.slot = int(i);
        r.color = look.color;
        r.startBytes = Clamp(p.StartingOffset);
        r.endBytes = Clamp(prevEnd);
        out.regions.push_back(r);
        sum += gb;
        trailingSlot = int(i) + 1;
        lastShownEnd = r.endBytes;
    }

    out.regions.push_back(FreeRegion(diskGB - sum, false, trailingSlot, lastShownEnd, in.disk.geometryBytes));
    for (MapRegion& r : out.regions)
        if (r.unallocated) MarkCreatable(l, in.disk, &r);
    return out;
}

int ScanDrive(const std::string& devicePath, const dev::OpenOptions& options, MessageSink& messages,
              std::vector<MapRegion>* regions, std::string* strError, dev::DeviceProvider* provider) {
    regions->clear();
    std::unique_ptr<dev::Drive> drive =
        provider ? provider->OpenDrive(devicePath) : dev::OpenDriveDevice(devicePath, options);
    if (!drive) {
        const int code = dev::LastError();
        if (code == ENOTBLK) messages.ShowMessage(MsgIcon::Warning, dev::NotADriveText(devicePath));
        // A card reader without a card may refuse the open itself.
        *strError = code == ENOMEDIUM ? "メディア未挿入!!" : "Unable to open " + devicePath;
        return 1;
    }
    dev::DiskGeometry g;
    if (!drive->GetGeometry(&g)) {
        *strError = "メディア未挿入!!";
        return 1;
    }
    ScanInput in;
    in.disk.geometryBytes =
        uint64_t(g.Cylinders) * g.TracksPerCylinder * g.SectorsPerTrack * g.BytesPerSector;
    in.disk.driveBytes = drive->LengthBytes();
    in.disk.sectorBytes = drive->SectorBytes();
    if (!drive->GetLayout(&in.layout)) {
        messages.ShowMessage(MsgIcon::Error, dev::SystemErrorText(dev::LastError()));
        *strError = "Error in IOCTL_DISK_GET_DRIVE_LAYOUT";
        return 1;
    }
    drive.reset();
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(devicePath, ec);
    in.drivePath = ec ? devicePath : canonical.string();
    for (const dev::VolumeEntry& v : dev::LetterTable::Instance().Volumes()) {
        const auto drive = std::filesystem::canonical(v.drivePath, ec);
        in.letters.push_back({v.letter, v.lengthBytes, ec ? v.drivePath : drive.string(), v.startBytes});
    }
    ScanResult result = ScanLayout(in);
    if (result.broken) messages.ShowMessage(MsgIcon::Warning, kBrokenLayoutText);
    *regions = std::move(result.regions);
    return 0;
}

}  // namespace qv
