#include "engine/scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "engine/device/error.h"
#include "engine/device/mbr.h"
#include "engine/device/sectorsize.h"
#include "engine/text/tr.h"

namespace qv {

const char* const kBrokenLayoutText =
    TrNoop("The partitions are broken.\nInitialise the drive and try again.");

namespace {

constexpr double kGB = 1073741824.0;
constexpr int64_t kLeadingGapBytes = 1048576;  // a first partition at or below 1 MiB leaves no gap
constexpr int64_t kInnerGapBytes = 5242880;    // smaller gaps are alignment slack, not free space

// The partition types the map manages: FAT16, unformatted, NTFS and FAT32.
bool Managed(uint8_t type) {
    switch (type) {
        case 0x04:
        case 0x06:
        case 0x07:
        case 0x80:
        case 0x0B:
        case 0x0C:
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
    // Outside the extended partition only a primary entry can take a partition.
    int container = -1;
    bool primariesFull = true;
    for (int i = 0; i < 4; ++i) {
        const dev::PartitionInformation& p = layout.PartitionEntry[i];
        if (uint32_t(i) >= layout.PartitionCount || p.IsEmpty()) primariesFull = false;
        if (uint32_t(i) < layout.PartitionCount && dev::IsContainerType(p.PartitionType)) container = i;
    }
    const bool insideContainer =
        container >= 0 && r->startBytes >= Clamp(layout.PartitionEntry[container].StartingOffset) &&
        r->endBytes <= Clamp(SaturatingAdd(layout.PartitionEntry[container].StartingOffset,
                                           layout.PartitionEntry[container].PartitionLength));
    if (primariesFull && !insideContainer) {
        r->notCreatable = Tr(kPrimariesFullText);
        r->createRefusal = CreateRefusal::PrimariesFull;
        return;
    }
    const auto placed = PlaceSlotCode(layout, r->slot, disk);
    if (!placed) {
        r->notCreatable = placed.error().Message();
        r->createRefusal = placed.error().kind;
        return;
    }
    const Placement& place = *placed;
    r->createRefusal = CreateRefusal::NoPlace;
    if (place.startBytes < r->startBytes || place.startBytes >= r->endBytes) {
        r->notCreatable = Format(
            Tr("a partition made through slot code %1 would be placed at byte %2, outside this free region"),
            r->slot, place.startBytes);
        return;
    }
    const bool inside = place.entry >= 4;
    for (uint32_t i = 0; i < layout.PartitionCount && i < uint32_t(dev::kLayoutEntries); ++i) {
        const dev::PartitionInformation& p = layout.PartitionEntry[i];
        if (p.IsEmpty() || (inside && int(i) == container)) continue;
        const uint64_t s = Clamp(p.StartingOffset);
        const uint64_t e = Clamp(SaturatingAdd(p.StartingOffset, p.PartitionLength));
        if (s < r->endBytes && e > r->startBytes) {
            r->notCreatable =
                Format(Tr("this free region covers layout entry %1, which the map does not show"), i);
            r->createRefusal = CreateRefusal::HidesPartition;
            return;
        }
    }
    const uint64_t end = std::min(r->endBytes, place.limitBytes);
    r->maxBytes = end - place.startBytes;
    if (r->maxBytes < kMiB) {
        r->notCreatable = Tr("less than 1 MB is free where the partition would be placed");
        r->createRefusal = CreateRefusal::TooSmall;
        return;
    }
    // The offer stands only if the create it leads to would be accepted: the whole table edit,
    // with the largest size, checked against everything else the layout holds.
    const auto planned = PlanCreatePartition(
        layout, r->slot, unsigned(std::min<uint64_t>(r->maxBytes / kMiB, UINT32_MAX)), disk);
    if (!planned) {
        r->maxBytes = 0;
        r->notCreatable = planned.error().Message();
        r->createRefusal = CreateRefusal::TableRefused;
        return;
    }
    r->creatable = true;
    r->createRefusal = CreateRefusal::None;
}

MapRegion FreeRegion(double gb, bool rounded, int slot, uint64_t start, uint64_t end) {
    MapRegion r;
    r.size = Hundredths(gb * 100 + (rounded ? 0.5 : 0));
    r.slot = slot;
    r.unallocated = true;
    r.kind = RegionKind::Free;
    r.startBytes = start;
    r.endBytes = std::max(start, end);
    return r;
}

// The entries the map shows as partitions of another type: every entry of a type it does not
// manage, except the links between extended boot records and an extended partition that holds
// logical drives (those are shown instead).
std::vector<int> OtherEntries(const dev::DriveLayoutInformation& l, bool wholeDisk) {
    std::vector<int> out;
    if (wholeDisk) return out;
    const uint32_t count = std::min<uint32_t>(l.PartitionCount, dev::kLayoutEntries);
    bool logicals = false;
    for (uint32_t i = 4; i < count; i += 4) logicals = logicals || !l.PartitionEntry[i].IsEmpty();
    for (uint32_t i = 0; i < count; ++i) {
        const dev::PartitionInformation& p = l.PartitionEntry[i];
        if (p.IsEmpty() || p.PartitionLength <= 0 || p.StartingOffset < 0 || Managed(p.PartitionType))
            continue;
        if (i >= 4 && i % 4 != 0) continue;  // a link to the next extended boot record
        if (i < 4 && dev::IsContainerType(p.PartitionType) && logicals) continue;
        out.push_back(int(i));
    }
    return out;
}

MapRegion OtherRegion(const dev::DriveLayoutInformation& l, int i, uint64_t start, uint64_t end) {
    const dev::PartitionInformation& p = l.PartitionEntry[i];
    MapRegion r;
    r.kind = RegionKind::Other;
    r.entry = i;
    r.partitionType = p.PartitionType;
    r.size = Hundredths(double(end - start) / kGB * 100 + 0.5);
    r.startBytes = start;
    r.endBytes = end;
    r.notCreatable = Tr("this space belongs to a partition of another type");
    return r;
}

// Free space that holds partitions of types the map does not manage shows them as themselves:
// the free region is cut around them. Pieces of free space smaller than the alignment slack are
// left out, except the last piece of the map, which stays free space as the delete command expects.
std::vector<MapRegion> ShowOtherPartitions(std::vector<MapRegion> regions,
                                           const dev::DriveLayoutInformation& l, bool wholeDisk) {
    const std::vector<int> others = OtherEntries(l, wholeDisk);
    if (others.empty()) return regions;
    std::vector<MapRegion> out;
    for (size_t k = 0; k < regions.size(); ++k) {
        const MapRegion& free = regions[k];
        const bool trailing = k + 1 == regions.size();
        if (free.kind != RegionKind::Free) {
            out.push_back(free);
            continue;
        }
        struct Cut {
            uint64_t start, end;
            int entry;
        };
        std::vector<Cut> cuts;
        for (int i : others) {
            const dev::PartitionInformation& p = l.PartitionEntry[i];
            const uint64_t s = uint64_t(p.StartingOffset);
            const uint64_t e = Clamp(SaturatingAdd(p.StartingOffset, p.PartitionLength));
            const uint64_t cs = std::max(s, free.startBytes), ce = std::min(e, free.endBytes);
            if (cs < ce) cuts.push_back({cs, ce, i});
        }
        if (cuts.empty()) {
            out.push_back(free);
            continue;
        }
        std::sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) { return a.start < b.start; });
        uint64_t at = free.startBytes;
        auto piece = [&](uint64_t s, uint64_t e, bool last) {
            if (!last && e - s < uint64_t(kInnerGapBytes)) return;
            MapRegion f = free;
            f.startBytes = s;
            f.endBytes = e;
            f.size = Hundredths(double(e - s) / kGB * 100 + (last ? 0 : 0.5));
            out.push_back(f);
        };
        for (const Cut& c : cuts) {
            const uint64_t s = std::max(c.start, at);
            if (s >= c.end) continue;  // overlapping entries of a hostile table: shown once
            if (s > at) piece(at, s, false);
            out.push_back(OtherRegion(l, c.entry, s, c.end));
            at = c.end;
        }
        if (at < free.endBytes || trailing) piece(at, std::max(at, free.endBytes), trailing);
    }
    return out;
}

// The extended partition divides free space: a logical drive can only go inside it, a primary
// only outside. Free space that runs across one of its ends is two regions, each offered (or
// refused) for what can be made there. The piece after it takes the primary entry that follows
// the extended partition's, where that is free.
std::vector<MapRegion> SplitAtContainer(std::vector<MapRegion> regions,
                                        const dev::DriveLayoutInformation& l) {
    int container = -1;
    for (int i = 0; i < 4 && uint32_t(i) < l.PartitionCount; ++i)
        if (dev::IsContainerType(l.PartitionEntry[i].PartitionType) && !l.PartitionEntry[i].IsEmpty())
            container = i;
    if (container < 0) return regions;
    const dev::PartitionInformation& ext = l.PartitionEntry[container];
    const uint64_t es = Clamp(ext.StartingOffset),
                   ee = Clamp(SaturatingAdd(ext.StartingOffset, ext.PartitionLength));
    const bool nextFree = container < 3 && l.PartitionEntry[container + 1].IsEmpty();
    std::vector<MapRegion> out;
    for (size_t k = 0; k < regions.size(); ++k) {
        const MapRegion& free = regions[k];
        const bool trailing = k + 1 == regions.size();
        if (free.kind != RegionKind::Free || !(free.startBytes < ee && free.endBytes > es) ||
            (free.startBytes >= es && free.endBytes <= ee)) {
            out.push_back(free);
            continue;
        }
        const uint64_t cuts[] = {free.startBytes, std::max(free.startBytes, es), std::min(free.endBytes, ee),
                                 free.endBytes};
        for (int piece = 0; piece < 3; ++piece) {
            const uint64_t s = cuts[piece], e = cuts[piece + 1];
            const bool last = trailing && piece == 2;
            if (e <= s && !last) continue;
            // Slack of alignment is not free space, except at the end of the map.
            if (e - s < uint64_t(kInnerGapBytes) && !last) continue;
            MapRegion f = free;
            f.startBytes = s;
            f.endBytes = std::max(s, e);
            f.size = Hundredths(double(f.endBytes - s) / kGB * 100 + (last ? 0 : 0.5));
            if (piece == 2) f.slot = nextFree ? container + 1 : 4;
            out.push_back(f);
        }
    }
    return out;
}

// A drive read at the wrong sector size as one region that takes nothing: what its entries say
// at this size is not where its partitions lie, and neither is any free space between them.
MapRegion WrongSectorSizeRegion(const ScanInput& in) {
    MapRegion r;
    r.kind = RegionKind::Misread;
    r.writtenSectorBytes = in.layout.WrittenSectorBytes;
    const uint64_t end = std::max(in.disk.geometryBytes, in.disk.driveBytes);
    r.size = Hundredths(double(end) / kGB * 100 + 0.5);
    r.endBytes = end;
    r.notCreatable = dev::WrongSectorSizeText(in.layout);
    r.createRefusal = CreateRefusal::Misread;
    r.sectorBytes = in.disk.sectorBytes;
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
    const bool wholeDisk = l.Kind == dev::LayoutKind::WholeDiskFilesystem;
    const uint32_t count = std::min<uint32_t>(l.PartitionCount, dev::kLayoutEntries);

    if (l.Kind == dev::LayoutKind::WrongSectorSize) {
        out.regions.push_back(WrongSectorSizeRegion(in));
        return out;
    }
    if (l.Kind == dev::LayoutKind::Gpt) {
        // The whole drive as one region that takes nothing: its partitions are the GPT's, which
        // this program neither reads nor writes; only initialising makes it an MBR disk.
        MapRegion r;
        r.kind = RegionKind::Gpt;
        r.size = Hundredths(driveGB * 100 + 0.5);
        r.endBytes = std::max(in.disk.geometryBytes, in.disk.driveBytes);
        r.notCreatable = Tr(kGptDriveText);
        r.createRefusal = CreateRefusal::GptDrive;
        r.sectorBytes = in.disk.sectorBytes;
        out.regions.push_back(r);
        return out;
    }

    for (uint32_t i = 0; i < count; ++i) {
        const dev::PartitionInformation& p = l.PartitionEntry[i];
        bool known = Managed(p.PartitionType);
        std::string wholeDiskFs;
        if (wholeDisk && i == 0 && !(p.PartitionType == dev::kTypeFat32Lba)) {
            // A file system straight on the drive goes by its own name.
            wholeDiskFs.assign(l.WholeDiskFilesystem,
                               strnlen(l.WholeDiskFilesystem, sizeof l.WholeDiskFilesystem));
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

        // A partition is drawn as itself whether or not it has a letter (they run out) or a node
        // (the kernel may not know it yet): its name is not what it is.
        const VolumeFacts* facts = nullptr;
        for (const VolumeFacts& f : in.volumes)
            if (f.startBytes == uint64_t(p.StartingOffset) && f.lengthBytes == uint64_t(p.PartitionLength))
                facts = &f;
        const char letter = facts ? facts->letter : 0;

        MapRegion r;
        r.wholeDiskFs = wholeDiskFs;
        r.size = Hundredths(gb * 100 + 0.5);
        r.slot = -1;
        r.entry = int(i);
        r.partitionType = p.PartitionType;
        r.letter = letter;
        r.startBytes = Clamp(p.StartingOffset);
        r.endBytes = Clamp(prevEnd);
        r.number = wholeDisk ? 0 : dev::LinuxPartitionNumber(l, int(i));
        out.regions.push_back(r);
        sum += gb;
        trailingSlot = int(i) + 1;
        lastShownEnd = r.endBytes;
    }

    out.regions.push_back(FreeRegion(diskGB - sum, false, trailingSlot, lastShownEnd, in.disk.geometryBytes));
    out.regions = ShowOtherPartitions(std::move(out.regions), l, wholeDisk);
    out.regions = SplitAtContainer(std::move(out.regions), l);

    // Free space that runs past what an MBR entry can address is shown as two regions: the
    // part a partition can take, and the rest, which takes none.
    const uint64_t mbrEnd = MbrLimitBytes(in.disk.sectorBytes);
    std::vector<MapRegion> regions;
    for (MapRegion& r : out.regions) {
        r.sectorBytes = in.disk.sectorBytes;
        if (r.kind == RegionKind::Free && r.startBytes < mbrEnd && r.endBytes > mbrEnd) {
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
        if (r.kind != RegionKind::Free) continue;
        if (r.startBytes >= mbrEnd) {
            r.notCreatable = Tr(kBeyondMbrText);
            r.createRefusal = CreateRefusal::BeyondMbr;
        } else {
            MarkCreatable(l, in.disk, &r);
        }
    }
    // Every partition, of a type the map manages or not, carries what is known of its volume.
    for (MapRegion& r : out.regions) {
        if ((r.kind != RegionKind::Partition && r.kind != RegionKind::Other) || r.entry < 0) continue;
        const dev::PartitionInformation& p = l.PartitionEntry[r.entry];
        if (r.kind == RegionKind::Other) r.number = dev::LinuxPartitionNumber(l, r.entry);
        for (const VolumeFacts& f : in.volumes) {
            if (f.startBytes != uint64_t(p.StartingOffset) || f.lengthBytes != uint64_t(p.PartitionLength))
                continue;
            r.letter = f.letter;
            r.node = f.node;
            r.system = f.system;
            r.fsType = f.fsType;
            r.fsLabel = f.fsLabel;
            r.fsUuid = f.fsUuid;
        }
    }
    const int last = DeletableRegion(out.regions);
    for (size_t i = 0; i < out.regions.size(); ++i) {
        MapRegion& r = out.regions[i];
        if (r.kind != RegionKind::Partition) continue;
        if (r.partitionType == dev::kTypeFat16)
            r.deleteRefusal = DeleteRefusal::Fat16;
        else
            r.deleteRefusal = int(i) == last ? DeleteRefusal::None : DeleteRefusal::NotLast;
    }
    return out;
}

MapRegion ErrorRegion(const std::string& text, uint32_t size, ScanFailure failure) {
    MapRegion r;
    r.size = size;
    r.slot = -1;
    r.kind = RegionKind::Error;
    r.failure = failure;
    r.notCreatable = text;
    return r;
}

int DeletableRegion(const std::vector<MapRegion>& regions) {
    size_t i = regions.size();
    while (i > 0 && regions[i - 1].kind == RegionKind::Free) --i;
    if (i == regions.size() || i == 0 || regions[i - 1].kind != RegionKind::Partition) return -1;
    return int(i - 1);
}

}  // namespace qv
