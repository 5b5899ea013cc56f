// The partition-table edits as pure functions over a layout value: where a slot code puts a new
// partition, and the refusals that keep every existing partition whole.
#include "engine/partitionops.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "engine/device/mbr.h"
#include "engine/device/sectorsize.h"
#include "engine/text/tr.h"

namespace qv {

using dev::DriveLayoutInformation;
using dev::PartitionInformation;

const char* const kGptDriveText = TrNoop(
    "the drive holds a GPT partition table, and this program writes only MBR tables; initialising the "
    "drive converts it to an empty MBR table, and every partition on it is lost");
const char* const kBeyondMbrText = TrNoop(
    "an MBR partition table addresses only the first 2^32 sectors of a drive; the space beyond them "
    "cannot take a partition");
const char* const kPrimariesFullText = TrNoop(
    "all four primary entries are in use, and this space lies outside the extended partition, so no "
    "partition can be made here");
const char* const kBeyondCapacityText = TrNoop(
    "a capacity check found that this drive holds only %1 GB; the space past it cannot take a partition");

std::string GbFigure(uint64_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", double(bytes) / 1073741824.0);
    return buf;
}

namespace {

bool Used(const DriveLayoutInformation& l, int i) {
    return i >= 0 && i < dev::kLayoutEntries && uint32_t(i) < l.PartitionCount &&
           !l.PartitionEntry[i].IsEmpty();
}

uint64_t EndOf(const PartitionInformation& p) {
    return uint64_t(p.StartingOffset) + uint64_t(p.PartitionLength);
}

int PrimaryContainer(const DriveLayoutInformation& l) {
    for (int i = 0; i < 4; ++i)
        if (Used(l, i) && dev::IsContainerType(l.PartitionEntry[i].PartitionType)) return i;
    return -1;
}

PartitionInformation Cleared() {
    PartitionInformation p;
    p.RewritePartition = true;
    return p;
}

struct Obstacle {
    uint64_t start, end;
    int entry;
};

// Everything already on the disk that a new entry must keep clear of. A placement inside the
// extended partition leaves the extended partition itself out: the new logical drive belongs there.
std::vector<Obstacle> Obstacles(const DriveLayoutInformation& l, bool insideContainer) {
    std::vector<Obstacle> v;
    const int container = PrimaryContainer(l);
    for (int i = 0; i < dev::kLayoutEntries && uint32_t(i) < l.PartitionCount; ++i) {
        if (!Used(l, i)) continue;
        if (insideContainer && i == container) continue;
        const PartitionInformation& p = l.PartitionEntry[i];
        // A reader hands over what a hostile table says; a negative field is an obstacle from 0.
        const uint64_t s = p.StartingOffset < 0 ? 0 : uint64_t(p.StartingOffset);
        const uint64_t len = p.PartitionLength < 0 ? UINT64_MAX : uint64_t(p.PartitionLength);
        v.push_back({s, len > UINT64_MAX - s ? UINT64_MAX : s + len, i});
    }
    return v;
}

using Placed = Result<Placement, PlacementRefusal>;

// A table edit refused, with the reason in words.
Error Refused(std::string why) {
    return Error(EINVAL, std::move(why));
}

PlacementRefusal Refuse(const std::string& why, CreateRefusal kind = CreateRefusal::NoPlace) {
    PlacementRefusal r;
    static_cast<Error&>(r) = Error(EINVAL, why);
    r.kind = kind;
    return r;
}

// The end of what a capacity check found the drive holds; past the drive when none found less.
uint64_t CapacityEnd(const DiskExtent& disk) {
    return disk.capacityBytes != 0 ? disk.capacityBytes : UINT64_MAX;
}

// The end of a new extended partition: the disk by its geometry, never past the drive's real
// end, what an MBR entry can address or what a capacity check found.
uint64_t ContainerEnd(const DiskExtent& disk) {
    return std::min(
        {disk.geometryBytes, disk.driveBytes, MbrLimitBytes(disk.sectorBytes), CapacityEnd(disk)});
}

PlacementRefusal RefuseBeyondCapacity(const DiskExtent& disk) {
    return Refuse(Format(Tr(kBeyondCapacityText), GbFigure(disk.capacityBytes)),
                  CreateRefusal::BeyondCapacity);
}

// Refuses a start that lies inside an obstacle or past what an MBR entry can address, and caps
// the limit at the next obstacle after it.
Placed Bound(Placement p, const std::vector<Obstacle>& obstacles, const DiskExtent& disk) {
    if (p.startBytes >= MbrLimitBytes(disk.sectorBytes))
        return Refuse(
            Format(Tr("the new partition would start at byte %1, and %2"), p.startBytes, Tr(kBeyondMbrText)),
            CreateRefusal::BeyondMbr);
    if (p.startBytes >= CapacityEnd(disk)) return RefuseBeyondCapacity(disk);
    p.limitBytes = std::min(p.limitBytes, CapacityEnd(disk));
    for (const Obstacle& o : obstacles) {
        if (p.startBytes >= o.start && p.startBytes < o.end)
            return Refuse(
                Format(Tr("the new partition would start at byte %1, inside entry %2, which is in use"),
                       p.startBytes, o.entry));
        if (o.start >= p.startBytes) p.limitBytes = std::min(p.limitBytes, o.start);
    }
    if (p.startBytes >= p.limitBytes) return Refuse(Format(Tr("there is no room at byte %1"), p.startBytes));
    return p;
}

}  // namespace

int EntryOfSlotCode(int slotCode) {
    if (slotCode == -1) return 0;
    if (slotCode == -2) return 1;
    if (slotCode >= 0 && slotCode <= 2) return slotCode;
    if (slotCode == 3) return 4;
    return slotCode + 3;
}

Placed PlaceSlotCode(const DriveLayoutInformation& l, int c, const DiskExtent& disk) {
    if (l.PartitionCount < 4 || l.PartitionCount > uint32_t(dev::kLayoutEntries) || l.PartitionCount % 4 != 0)
        return Refuse(Format(Tr("the drive's layout has %1 entries"), l.PartitionCount));
    if (l.Kind == dev::LayoutKind::Gpt) return Refuse(Tr(kGptDriveText), CreateRefusal::GptDrive);
    if (l.Kind == dev::LayoutKind::WrongSectorSize)
        return Refuse(dev::WrongSectorSizeText(l), CreateRefusal::Misread);
    if (l.Kind == dev::LayoutKind::WholeDiskFilesystem)
        return Refuse(
            Format(Tr("the drive holds a %1 file system without a partition table; initialise it first"),
                   std::string(l.WholeDiskFilesystem,
                               strnlen(l.WholeDiskFilesystem, sizeof l.WholeDiskFilesystem))),
            CreateRefusal::NoTable);
    if (l.Kind == dev::LayoutKind::Unreadable)
        return Refuse(Tr("the drive's partition table could not be read"), CreateRefusal::NoTable);
    const uint64_t driveEnd = std::min(disk.driveBytes, MbrLimitBytes(disk.sectorBytes));
    Placement p;
    p.entry = EntryOfSlotCode(c);
    p.limitBytes = driveEnd;
    const auto start = [](const PartitionInformation& e) { return uint64_t(e.StartingOffset); };

    if (c == -1 || c == -2) {
        // Both codes shift entry 1 into entry 2 (and -1 entry 0 into entry 1): entry 2 must be free
        // or the partition it holds would be overwritten.
        if (Used(l, 2))
            return Refuse(Format(Tr("slot code %1 moves entry 1 into entry 2, which is in use"), c));
        if (c == -1) {
            p.startBytes = kMiB;
        } else {
            if (!Used(l, 0))
                return Refuse(Tr("slot code -2 places the partition after entry 0, which is empty"));
            p.startBytes = EndOf(l.PartitionEntry[0]);
        }
        return Bound(p, Obstacles(l, false), disk);
    }
    if (c == 0) {
        if (Used(l, 0)) return Refuse(Format(Tr("entry %1 is in use"), 0));
        p.startBytes = kMiB;
        return Bound(p, Obstacles(l, false), disk);
    }
    if (c == 1 || c == 2) {
        if (Used(l, c)) return Refuse(Format(Tr("entry %1 is in use"), c));
        if (!Used(l, c - 1)) return Refuse(Format(Tr("entry %1 holds no partition to follow"), c - 1));
        p.startBytes = EndOf(l.PartitionEntry[c - 1]);
        return Bound(p, Obstacles(l, false), disk);
    }
    if (c == 3) {
        if (Used(l, 3)) return Refuse(Format(Tr("entry %1 is in use"), 3));
        if (!Used(l, 2)) return Refuse(Format(Tr("entry %1 holds no partition to follow"), 2));
        if (PrimaryContainer(l) >= 0) return Refuse(Tr("the drive already has an extended partition"));
        for (int i = 4; i < dev::kLayoutEntries; ++i)
            if (Used(l, i)) return Refuse(Format(Tr("entry %1 is in use"), i));
        // The new extended partition runs from the end of entry 2 to the end of the disk by its
        // geometry; it must not cover anything that is already there.
        const uint64_t end = EndOf(l.PartitionEntry[2]);
        const uint64_t containerEnd = ContainerEnd(disk);
        if (end >= MbrLimitBytes(disk.sectorBytes))
            return Refuse(Format(Tr("entry 2 ends at byte %1, and %2"), end, Tr(kBeyondMbrText)),
                          CreateRefusal::BeyondMbr);
        if (end + kMiB >= CapacityEnd(disk)) return RefuseBeyondCapacity(disk);
        if (end >= containerEnd) return Refuse(Tr("entry 2 ends at the end of the disk"));
        for (const Obstacle& o : Obstacles(l, false))
            if (o.start < containerEnd && o.end > end)
                return Refuse(Format(
                    Tr("the extended partition from byte %1 to the end of the disk would cover entry %2"),
                    end, o.entry));
        p.startBytes = end + kMiB;
        p.limitBytes = containerEnd;
        return Bound(p, Obstacles(l, false), disk);
    }
    if (c >= 5 && c % 4 == 1) {
        if (c + 3 >= dev::kLayoutEntries)
            return Refuse(
                Format(Tr("the layout holds no more than %1 logical drives"), dev::kLayoutEntries / 4 - 1));
        const int container = PrimaryContainer(l);
        if (container < 0) return Refuse(Tr("the drive has no extended partition"));
        if (!Used(l, c - 1)) return Refuse(Format(Tr("entry %1 holds no logical drive to follow"), c - 1));
        // The new extended boot record follows the last one: every later entry would be dropped.
        for (int i = c; i < dev::kLayoutEntries; ++i)
            if (Used(l, i)) return Refuse(Format(Tr("entry %1 follows and is in use"), i));
        const PartitionInformation& ext = l.PartitionEntry[container];
        p.startBytes = EndOf(l.PartitionEntry[c - 1]) + kMiB;
        p.limitBytes = std::min(EndOf(ext), driveEnd);
        if (EndOf(l.PartitionEntry[c - 1]) < start(ext))
            return Refuse(Format(Tr("entry %1 lies outside the extended partition"), c - 1));
        return Bound(p, Obstacles(l, true), disk);
    }
    if (c == 4)
        return Refuse(Tr(
            "slot code 4 names the fourth primary entry as a logical drive; the table has no room for it"));
    return Refuse(Format(Tr("slot code %1 gives no usable partition table"), c));
}

Result<DriveLayoutInformation> PlanCreatePartition(const DriveLayoutInformation& current, int c,
                                                   unsigned int sizeMB, const DiskExtent& disk) {
    const Placed placed = PlaceSlotCode(current, c, disk);
    if (!placed) return Error(placed.error());
    const Placement& place = *placed;
    if (sizeMB == 0) {
        return Refused(Tr("a partition needs at least 1 MB"));
    }
    const uint64_t size = uint64_t(sizeMB) * kMiB;
    if (size > place.limitBytes - place.startBytes) {
        return Refused(
            Format(Tr("a partition of %1 MB from byte %2 reaches past byte %3, where the free space ends; at "
                      "most %4 MB fit"),
                   sizeMB, place.startBytes, place.limitBytes, (place.limitBytes - place.startBytes) / kMiB));
    }

    DriveLayoutInformation l = current;
    l.Kind = dev::LayoutKind::Mbr;
    // The disk identifier stays: every partition's PARTUUID is made of it, and fstab and udev
    // name the drive's other partitions by it.
    const auto fresh = [&](PartitionInformation& e, uint64_t start, uint64_t length, uint8_t type,
                           bool data) {
        e.StartingOffset = int64_t(start);
        e.PartitionLength = int64_t(length);
        e.PartitionType = type;
        e.BootIndicator = false;
        e.HiddenSectors = 0;
        e.RewritePartition = true;
        e.RecognizedPartition = data;
    };
    const auto moved = [](PartitionInformation e) {
        e.RewritePartition = true;
        return e;
    };
    PartitionInformation* e = l.PartitionEntry;
    if (c == -1) {
        e[2] = moved(e[1]);
        e[1] = moved(e[0]);
        fresh(e[0], kMiB, size, dev::kTypeFat32Lba, true);
    } else if (c == -2) {
        e[2] = moved(e[1]);
        fresh(e[1], place.startBytes, size, dev::kTypeFat32Lba, true);
    } else if (c == 0) {
        fresh(e[0], kMiB, size, dev::kTypeFat32, true);
        e[0].PartitionNumber = 1;
    } else if (c == 1 || c == 2) {
        fresh(e[c], place.startBytes, size, dev::kTypeFat32Lba, true);
        e[c].PartitionNumber = e[c - 1].PartitionNumber + 1;
    } else if (c == 3) {
        // The fourth partition becomes the first logical drive of a new extended partition that
        // reaches to the end of the disk; its boot record sits 1 MiB before it.
        const uint64_t end = place.startBytes - kMiB;
        fresh(e[3], end, ContainerEnd(disk) - end, dev::kTypeExtendedLba, false);
        e[3].PartitionNumber = 0;
        fresh(e[4], place.startBytes, size, dev::kTypeFat32, true);
        e[4].PartitionNumber = e[2].PartitionNumber + 1;
        e[5] = e[6] = e[7] = Cleared();
        l.PartitionCount = 8;
    } else {
        // A further logical drive: the link in the last boot record points to a new record at
        // the end of the last logical drive, 1 MiB before the new drive.
        const uint64_t end = place.startBytes - kMiB;
        fresh(e[c], end, size + kMiB, dev::kTypeExtended, false);
        e[c].PartitionNumber = 0;
        fresh(e[c + 3], place.startBytes, size, dev::kTypeFat32, true);
        e[c + 3].PartitionNumber = e[c - 1].PartitionNumber + 1;
        e[c + 4] = e[c + 5] = e[c + 6] = Cleared();
        l.PartitionCount = uint32_t(c + 7);
    }

    // The new data entry against every entry the disk holds now, whatever the scan showed.
    const int target = place.entry;
    const uint64_t ns = uint64_t(l.PartitionEntry[target].StartingOffset), ne = ns + size;
    for (const Obstacle& o : Obstacles(current, target >= 4)) {
        if (ns < o.end && o.start < ne) {
            return Refused(Format(Tr("the new partition would overlap entry %1"), o.entry));
        }
    }
    // Last, the table as a whole: inside the disk, links that chain, nothing overlapping.
    if (Status valid = dev::ValidateLayout(l, disk.sectorBytes, disk.driveBytes); !valid) {
        return Refused(Format(Tr("the new table would not be valid: %1"), valid.error().Message()));
    }
    return l;
}

Result<DriveLayoutInformation> PlanDeletePartition(const DriveLayoutInformation& current, int e) {
    if (current.Kind == dev::LayoutKind::Gpt) {
        return Refused(Tr(kGptDriveText));
    }
    if (current.Kind == dev::LayoutKind::WrongSectorSize) {
        return Refused(dev::WrongSectorSizeText(current));
    }
    if (current.Kind == dev::LayoutKind::Unreadable) {
        return Refused(Tr("the drive's partition table could not be read"));
    }
    if (e < 0 || uint32_t(e) >= current.PartitionCount || e >= dev::kLayoutEntries) {
        return Refused(Format(Tr("entry %1 is not in the drive's layout"), e));
    }
    const PartitionInformation& p = current.PartitionEntry[e];
    if (p.IsEmpty()) {
        return Refused(Format(Tr("entry %1 holds no partition"), e));
    }
    if (dev::IsContainerType(p.PartitionType) || (e >= 4 && e % 4 != 0)) {
        return Refused(Format(Tr("entry %1 is an extended partition or a link, not a partition"), e));
    }
    // A primary partition that a later entry follows is not the last one. (A logical drive is
    // checked below against every later entry, links included.)
    if (e < 4) {
        for (int i = e + 1; i < dev::kLayoutEntries && uint32_t(i) < current.PartitionCount; ++i) {
            if (Used(current, i) && !dev::IsContainerType(current.PartitionEntry[i].PartitionType) &&
                (i < 4 || i % 4 == 0)) {
                return Refused(
                    Format(Tr("entry %1 is not the last partition: entry %2 follows it; delete from the last "
                              "partition"),
                           e, i));
            }
        }
    }
    DriveLayoutInformation l = current;
    l.WholeDiskFilesystem[0] = '\0';
    l.Kind = dev::LayoutKind::Mbr;
    l.PartitionEntry[e] = Cleared();
    if (e >= 4) {
        // Dropping this extended boot record drops every later one and its logical drive.
        for (int i = e + 1; i < dev::kLayoutEntries && uint32_t(i) < current.PartitionCount; ++i) {
            if (Used(current, i)) {
                return Refused(Format(
                    Tr("logical drive entry %1 is not the last: entry %2 follows it and would be lost"), e,
                    i));
            }
        }
        for (int i = e; i < dev::kLayoutEntries; ++i)
            if (i != e) l.PartitionEntry[i] = PartitionInformation{};
        l.PartitionCount = uint32_t(e);
        // The record was pointed to by the extended partition (first logical drive), wherever
        // in the primary slots it stands, or by the link in the record before.
        const int pointer = e == 4 ? PrimaryContainer(current) : e - 3;
        if (pointer < 0 || !Used(current, pointer) ||
            !dev::IsContainerType(current.PartitionEntry[pointer].PartitionType)) {
            return Refused(Format(
                Tr("no extended partition or link points to logical drive entry %1; the table is damaged"),
                e));
        }
        l.PartitionEntry[pointer] = Cleared();
    }
    return l;
}

DriveLayoutInformation PlanInitializeDrive(uint32_t diskIdentifier) {
    DriveLayoutInformation l;
    l.PartitionCount = 4;
    l.Signature = diskIdentifier;
    for (int i = 0; i < 4; ++i) l.PartitionEntry[i] = Cleared();
    return l;
}

uint32_t NewDiskIdentifier() {
    uint32_t id = 0;
    while (id == 0) {
        if (getrandom(&id, sizeof id, 0) != ssize_t(sizeof id)) id = std::random_device{}();
    }
    return id;
}

}  // namespace qv
