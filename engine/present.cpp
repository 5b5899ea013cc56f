/*
 * Turns scanned map regions, drive paths and partition-table layouts into the texts shown to the
 * user, with every phrase passed through Tr and Format. RegionTypeName is the base that
 * RegionLabel and VolumeDescription build on, and PartitionsOnMap lists a VolumeDescription for
 * each partition region. DescribeLayoutChange reduces two layouts to comparable entries and lists
 * what goes, what comes, and then each sector write.
 */
#include "engine/present.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "engine/device/enumerate.h"
#include "engine/device/sysfs.h"
#include "engine/text/tr.h"

namespace qv {

std::string GbText(uint64_t bytes) {
    char buf[48];
    // A GB here is 2^30 bytes, so 1610612736 bytes reads "1.50 GB".
    std::snprintf(buf, sizeof buf, "%0.2f GB", double(bytes) / 1073741824.0);
    return buf;
}

std::string RegionTypeName(const MapRegion& r) {
    switch (r.kind) {
        case RegionKind::Free:
            // TRANSLATORS: a region of the partition map that no partition uses.
            return Tr("Unallocated");
        case RegionKind::Other:
            return OtherTypeName(r.partitionType);
        case RegionKind::Gpt:
            return "GPT";
        case RegionKind::Misread:
            return Format(Tr("Written with %1-byte sectors"), r.writtenSectorBytes);
        case RegionKind::Error:
            // An Error region carries its reason text in notCreatable, so that text is its name.
            return r.notCreatable;
        case RegionKind::Partition:
            break;
    }
    // A file system written straight on the drive is named as itself before any partition type is
    // looked at.
    if (!r.wholeDiskFs.empty()) return r.wholeDiskFs;
    switch (r.partitionType) {
        case 0x04:
            return "FAT16";
        case 0x06:
            // TRANSLATORS: after a drive letter on the partition map: a partition without a file system.
            return Tr("Unformatted");
        case 0x07:
        case 0x80:
            return "NTFS";
        // Any type not listed above, such as 0x0B or 0x0C, is named FAT32.
        default:
            return "FAT32";
    }
}

std::string RegionLabel(const MapRegion& r) {
    const std::string type = RegionTypeName(r);
    // Only a Partition region with a letter gets the prefix, so 'E' with FAT32 gives "E: FAT32".
    if (r.kind != RegionKind::Partition || !r.letter) return type;
    return std::string(1, r.letter) + ": " + type;
}

std::string OtherTypeName(uint8_t type) {
    switch (type) {
        case 0x01:
            return "FAT12";
        case 0x0E:
            return "FAT16";
        case dev::kTypeExtended:
        case dev::kTypeExtendedLba:
        case dev::kTypeLinuxExtended:
            return Tr("Extended");
        case 0x82:
            return Tr("Linux swap");
        case 0x83:
            return "Linux";
        case 0x8E:
            return "Linux LVM";
        case 0xA5:
            return "FreeBSD";
        case 0xEF:
            return Tr("EFI system");
        case 0xFD:
            return "Linux RAID";
        default: {
            char hex[8];
            // A type with no name shows as hex: 0x42 gives "Type 0x42".
            std::snprintf(hex, sizeof hex, "0x%02X", type);
            return Format(Tr("Type %1"), hex);
        }
    }
}

std::string DriveDescription(const std::string& drivePath) {
    uint64_t size = 0;
    const std::string name = dev::BlockName(drivePath);
    if (!name.empty()) {
        // The sysfs size attribute counts 512-byte units whatever the drive's sector size. Text
        // that does not parse gives 0 through strtoull, so the size shows as 0.00 GB.
        size = std::strtoull(dev::BlockAttribute(name, "size").c_str(), nullptr, 10) * 512;
    } else {
        struct stat st {};
        // With no block device name the path is treated as an image file, and its file size is
        // used.
        if (stat(drivePath.c_str(), &st) == 0) size = uint64_t(st.st_size);
    }
    return Format(Tr("%1 %2 (%3)"), dev::ModelOfDrive(drivePath), drivePath, GbText(size));
}

std::string VolumeDescription(const MapRegion& r) {
    // The name: the letter while there is one, and the node, which does not move; a partition of
    // an image file has no node and goes by its number.
    std::string name;
    if (r.letter) name = std::string(1, r.letter) + ":";
    std::string where = r.node;
    if (where.empty() && r.number > 0) where = Format(Tr("partition %1"), r.number);
    // Letter E and node /dev/sdb1 give "E: /dev/sdb1". An image partition 2 with no letter gives
    // "partition 2".
    if (!where.empty()) name += (name.empty() ? "" : " ") + where;
    const std::string type = RegionTypeName(r);
    std::string text = name.empty() ? type : Format(Tr("%1, %2"), name, type);
    if (!r.fsLabel.empty()) text += " \"" + r.fsLabel + "\"";
    return Format(Tr("%1, %2"), text, GbText(r.endBytes - r.startBytes));
}

std::vector<std::string> PartitionsOnMap(const std::vector<MapRegion>& regions) {
    std::vector<std::string> out;
    // Free, Gpt, Misread and Error regions are left out, since they hold no volume.
    for (const MapRegion& r : regions)
        if (r.kind == RegionKind::Partition || r.kind == RegionKind::Other)
            out.push_back(VolumeDescription(r));
    return out;
}

namespace {

struct TableEntry {
    int number;  // the Linux partition number, which names the node
    uint8_t type;
    uint64_t start, end;
    // All four fields must match, so a partition that moved or changed type reads as one removal
    // plus one addition.
    bool operator==(const TableEntry& o) const {
        return number == o.number && type == o.type && start == o.start && end == o.end;
    }
};

std::vector<TableEntry> EntriesOf(const dev::DriveLayoutInformation& l) {
    std::vector<TableEntry> entries;
    const uint32_t count = std::min<uint32_t>(l.PartitionCount, dev::kLayoutEntries);
    for (uint32_t i = 0; i < count; ++i) {
        const dev::PartitionInformation& p = l.PartitionEntry[i];
        // Entries that are empty, have no positive length or start before byte 0 are not
        // partitions.
        if (p.IsEmpty() || p.PartitionLength <= 0 || p.StartingOffset < 0) continue;
        // Links between boot records are no partitions; the extended partition itself is.
        if (i >= 4 && dev::IsContainerType(p.PartitionType)) continue;
        const uint64_t start = uint64_t(p.StartingOffset);
        // The end is exclusive: start plus length.
        entries.push_back({dev::LinuxPartitionNumber(l, int(i)), p.PartitionType, start,
                           start + uint64_t(p.PartitionLength)});
    }
    return entries;
}

std::string EntryText(const TableEntry& e) {
    // 0x0B and 0x0C are named here because OtherTypeName has no case for them.
    const std::string type = e.type == 0x0B || e.type == 0x0C ? std::string("FAT32") : OtherTypeName(e.type);
    return Format(Tr("partition %1 (%2) from byte %3 to byte %4, %5"), e.number, type, e.start, e.end,
                  GbText(e.end - e.start));
}

}  // namespace

std::vector<std::string> DescribeLayoutChange(const dev::DriveLayoutInformation* before,
                                              const dev::DriveLayoutInformation& after,
                                              const std::vector<dev::SectorWrite>& writes,
                                              uint32_t sectorBytes) {
    std::vector<std::string> lines;
    // With no readable table, every entry of the new layout is listed as an addition.
    const std::vector<TableEntry> old = before ? EntriesOf(*before) : std::vector<TableEntry>();
    const std::vector<TableEntry> now = EntriesOf(after);
    const auto has = [](const std::vector<TableEntry>& v, const TableEntry& e) {
        return std::find(v.begin(), v.end(), e) != v.end();
    };
    // Removals come before additions, each in the order the entries appear in their layout.
    for (const TableEntry& e : old)
        if (!has(now, e)) lines.push_back(Format(Tr("remove %1"), EntryText(e)));
    for (const TableEntry& e : now)
        if (!has(old, e)) lines.push_back(Format(Tr("add %1"), EntryText(e)));
    // This line stands in for partition changes only, so the write lines still follow it.
    if (lines.empty()) lines.push_back(Tr("the partitions stay as they are"));
    for (const dev::SectorWrite& w : writes) {
        // A sectorBytes of 0 gives 0 sectors, and the single-sector wording is used.
        const uint64_t sectors = sectorBytes ? w.bytes.size() / sectorBytes : 0;
        const bool zeros = std::all_of(w.bytes.begin(), w.bytes.end(), [](uint8_t b) { return b == 0; });
        // LBA 0 is the MBR, and any other all-zero block clears an old record. For example, 1024
        // nonzero bytes at LBA 2048 with 512-byte sectors give "write sectors 2048 to 2049: an
        // extended boot record".
        std::string what = w.lba == 0 ? Tr("the partition table (MBR)")
                           : zeros    ? Tr("cleared: a record of the old table")
                                      : Tr("an extended boot record");
        if (sectors > 1)
            lines.push_back(Format(Tr("write sectors %1 to %2: %3"), w.lba, w.lba + sectors - 1, what));
        else
            lines.push_back(Format(Tr("write sector %1: %2"), w.lba, what));
    }
    return lines;
}

}  // namespace qv
