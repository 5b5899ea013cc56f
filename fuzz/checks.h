// What must hold for any layout, however hostile: the scan ends in free space, and no planned
// create or delete drops, moves over or cuts into a partition that exists.
#pragma once

#include <cstdlib>
#include <vector>

#include "engine/bounds.h"
#include "engine/device/mbr.h"
#include "engine/fat32.h"
#include "engine/partitionops.h"
#include "engine/scan.h"

namespace qvfuzz {

inline void Require(bool ok) {
    if (!ok) __builtin_trap();
}

inline bool IsData(const qv::dev::PartitionInformation& p) {
    return !p.IsEmpty() && !qv::dev::IsContainerType(p.PartitionType);
}

inline std::vector<qv::dev::PartitionInformation> DataEntries(const qv::dev::DriveLayoutInformation& l,
                                                              int skip = -1) {
    std::vector<qv::dev::PartitionInformation> v;
    for (int i = 0; i < qv::dev::kLayoutEntries && uint32_t(i) < l.PartitionCount; ++i)
        if (i != skip && IsData(l.PartitionEntry[i])) v.push_back(l.PartitionEntry[i]);
    return v;
}

inline bool StillThere(const qv::dev::DriveLayoutInformation& after, const qv::dev::PartitionInformation& p) {
    for (int i = 0; i < qv::dev::kLayoutEntries && uint32_t(i) < after.PartitionCount; ++i) {
        const auto& q = after.PartitionEntry[i];
        if (q.StartingOffset == p.StartingOffset && q.PartitionLength == p.PartitionLength &&
            q.PartitionType == p.PartitionType)
            return true;
    }
    return false;
}

inline void CheckLayout(const qv::dev::DriveLayoutInformation& l, const qv::DiskExtent& disk) {
    qv::ScanInput in;
    in.disk = disk;
    in.layout = l;
    // Data entries get letters while they last; the rest show without one.
    char letter = 'D';
    for (const auto& p : DataEntries(l))
        if (letter <= 'Z' && p.PartitionLength > 0 && p.StartingOffset >= 0) {
            qv::VolumeFacts f;
            f.startBytes = uint64_t(p.StartingOffset);
            f.lengthBytes = uint64_t(p.PartitionLength);
            f.letter = letter++;
            in.volumes.push_back(f);
        }
    const qv::ScanResult scan = qv::ScanLayout(in);
    const bool gpt = l.Kind == qv::dev::LayoutKind::Gpt;
    const bool misread = l.Kind == qv::dev::LayoutKind::WrongSectorSize;
    // A GPT disk, and a drive read at the wrong sector size, is one region that takes nothing; any
    // other map ends in free space.
    if (gpt || misread)
        Require(scan.regions.size() == 1 &&
                scan.regions[0].kind == (gpt ? qv::RegionKind::Gpt : qv::RegionKind::Misread) &&
                !scan.regions[0].unallocated && !scan.regions[0].creatable);
    else
        Require(!scan.regions.empty() && scan.regions.back().unallocated);

    // What a region is decides everything about it: only free space carries the map's unallocated
    // mark, and a partition of a type the map does not manage takes nothing and is never deleted.
    for (const qv::MapRegion& r : scan.regions) {
        Require(r.unallocated == (r.kind == qv::RegionKind::Free));
        if (r.kind != qv::RegionKind::Other) continue;
        Require(!r.creatable && r.startBytes < r.endBytes && r.entry >= 0 &&
                r.entry < qv::dev::kLayoutEntries);
        Require(r.deleteRefusal == qv::DeleteRefusal::NotAPartition);
    }
    const int deletable = qv::DeletableRegion(scan.regions);
    Require(deletable < 0 || scan.regions[size_t(deletable)].kind == qv::RegionKind::Partition);

    const std::vector<qv::dev::PartitionInformation> before = DataEntries(l);
    std::vector<std::pair<int, unsigned>> tries;
    for (const qv::MapRegion& r : scan.regions) {
        if (!r.unallocated) continue;
        Require(r.endBytes >= r.startBytes);
        if (!r.creatable) continue;
        const qv::SizeBounds b = qv::BoundsOfRegion(r);
        tries.push_back({r.slot, b.maxSizeMB});
        // What the scan offers, create accepts: the table edit of the largest size, and the
        // format that follows at either end of the range.
        if (b.minSizeMB > b.maxSizeMB) continue;
        Require(qv::PlanCreatePartition(l, r.slot, b.maxSizeMB, disk).ok());
        Require(qv::Fat32Fits(uint64_t(b.maxSizeMB) * qv::kMiB, disk.sectorBytes, 0).ok());
        Require(qv::Fat32Fits(uint64_t(b.minSizeMB) * qv::kMiB, disk.sectorBytes, 0).ok());
    }
    for (int code = -3; code <= 41; ++code)
        for (unsigned mb : {1u, 300u, 0xFFFFFFFFu}) tries.push_back({code, mb});
    for (auto [code, mb] : tries) {
        const auto planned = qv::PlanCreatePartition(l, code, mb, disk);
        if (!planned) continue;
        const qv::dev::DriveLayoutInformation& after = *planned;
        Require(!gpt && !misread);
        Require(qv::dev::ValidateLayout(after, disk.sectorBytes, disk.driveBytes).ok());
        for (const auto& p : before) Require(StillThere(after, p));
        const auto& n = after.PartitionEntry[qv::EntryOfSlotCode(code)];
        Require(IsData(n) && uint64_t(n.PartitionLength) == uint64_t(mb) * qv::kMiB);
        const uint64_t ns = uint64_t(n.StartingOffset), ne = ns + uint64_t(n.PartitionLength);
        // Inside the drive, and inside what an MBR entry can address.
        Require(ns >= disk.sectorBytes && ne <= disk.driveBytes && ne <= qv::MbrLimitBytes(disk.sectorBytes));
        for (const auto& p : before) {
            const uint64_t s = uint64_t(p.StartingOffset), e = s + uint64_t(p.PartitionLength);
            Require(ne <= s || e <= ns);
        }
    }
    for (int e = -1; e <= qv::dev::kLayoutEntries; ++e) {
        const auto planned = qv::PlanDeletePartition(l, e);
        if (!planned) continue;
        const qv::dev::DriveLayoutInformation& after = *planned;
        Require(!gpt && !misread);
        for (const auto& p : DataEntries(l, e)) Require(StillThere(after, p));
    }
}

}  // namespace qvfuzz
