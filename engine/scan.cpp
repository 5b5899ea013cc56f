#include "engine/scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <future>

#include "engine/device/error.h"
#include "engine/device/letters.h"

namespace qv {

const char kUnallocatedLabel[] = "未割り当て";
const char kGptRegionLabel[] = "GPT";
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
    // The offer stands only if the create it leads to would be accepted: the whole table edit,
    // with the largest size, checked against everything else the layout holds.
    dev::DriveLayoutInformation after;
    std::string why;
    if (!PlanCreatePartition(layout, r->slot, unsigned(std::min<uint64_t>(r->maxBytes / kMiB, UINT32_MAX)),
                             disk, &after, &why)) {
        r->maxBytes = 0;
        r->notCreatable = why;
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
    r.kind = RegionKind::Free;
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

    if (l.Kind == dev::LayoutKind::Gpt) {
        // The whole drive as one region that takes nothing: its partitions are the GPT's, which
        // this program neither reads nor writes; only initialising makes it an MBR disk.
        MapRegion r;
        r.label = kGptRegionLabel;
        r.kind = RegionKind::Gpt;
        r.size = Hundredths(driveGB * 100 + 0.5);
        r.color = kColorForeign;
        r.endBytes = std::max(in.disk.geometryBytes, in.disk.driveBytes);
        r.notCreatable = kGptDriveText;
        r.sectorBytes = in.disk.sectorBytes;
        out.regions.push_back(r);
        return out;
    }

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

    // Free space that runs past what an MBR entry can address is shown as two regions: the
    // part a partition can take, and the rest, which takes none.
    const uint64_t mbrEnd = MbrLimitBytes(in.disk.sectorBytes);
    std::vector<MapRegion> regions;
    for (MapRegion& r : out.regions) {
        r.sectorBytes = in.disk.sectorBytes;
        if (r.unallocated && r.startBytes < mbrEnd && r.endBytes > mbrEnd) {
            MapRegion beyond = r;
            beyond.startBytes = mbrEnd;
            beyond.size = Hundredths(double(r.endBytes - mbrEnd) / kGB * 100);
            r.endBytes = mbrEnd;
            r.size = r.size > beyond.size ? r.size - beyond.size : 0;
            regions.push_back(r);
            regions.push_back(beyond);
        } else {
            regions.push_back(r);
        }
    }
    out.regions = std::move(regions);
    for (MapRegion& r : out.regions) {
        if (!r.unallocated) continue;
        if (r.startBytes >= mbrEnd)
            r.notCreatable = kBeyondMbrText;
        else
            MarkCreatable(l, in.disk, &r);
    }
    return out;
}

int DeletableRegion(const std::vector<MapRegion>& regions) {
    size_t i = regions.size();
    while (i > 0 && regions[i - 1].unallocated) --i;
    if (i == regions.size() || i == 0 || regions[i - 1].kind != RegionKind::Partition) return -1;
    return int(i - 1);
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
    // The letters need every drive's layout: the other drives' are read while this one's is, and
    // the letter table takes this drive's from here instead of reading it twice. The drive stays
    // open until both are done, so that its sectors stay in its cache (a block device's cache
    // goes with its last close).
    std::promise<std::optional<dev::DriveLayoutInformation>> ownLayout;
    std::unique_ptr<dev::LayoutOffer> offer;
    struct stat st {};
    if (stat(devicePath.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
        offer = std::make_unique<dev::LayoutOffer>(st.st_rdev, ownLayout.get_future().share());
    std::future<std::vector<dev::VolumeEntry>> volumes =
        std::async(std::launch::async, [] { return dev::LetterTable::Instance().Volumes(); });
    // Declared after the letters, so that on every way out the offer is answered (with nothing,
    // when the layout was not read) before the letters are waited for.
    struct Answer {
        std::promise<std::optional<dev::DriveLayoutInformation>>& promise;
        bool given = false;
        void Give(std::optional<dev::DriveLayoutInformation> layout) {
            if (!given) promise.set_value(std::move(layout));
            given = true;
        }
        ~Answer() { Give(std::nullopt); }
    } answer{ownLayout};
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
    answer.Give(in.layout);
    in.drivePath = dev::CanonicalPath(devicePath);
    for (const dev::VolumeEntry& v : volumes.get())
        in.letters.push_back({v.letter, v.lengthBytes, dev::CanonicalPath(v.drivePath), v.startBytes});
    ScanResult result = ScanLayout(in);
    if (result.broken) messages.ShowMessage(MsgIcon::Warning, kBrokenLayoutText);
    *regions = std::move(result.regions);
    return 0;
}

}  // namespace qv
