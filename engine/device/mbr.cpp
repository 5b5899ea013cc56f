#include "engine/device/mbr.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "engine/device/error.h"
#include "engine/text/tr.h"

namespace qv::dev {

namespace {

constexpr size_t kTableOffset = 446;           // four 16-byte entries follow the boot code
constexpr size_t kSignatureOffset = 440;       // 32-bit disk signature, then two reserved bytes
constexpr int kMaxGroups = kMaxLogicalDrives;  // one extended boot record per logical drive

uint32_t Le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}
void PutLe32(uint8_t* p, uint32_t v) {
    p[0] = v & 0xFF;
    p[1] = v >> 8 & 0xFF;
    p[2] = v >> 16 & 0xFF;
    p[3] = v >> 24 & 0xFF;
}
bool HasBootSignature(const uint8_t* sector) {
    return sector[510] == 0x55 && sector[511] == 0xAA;
}

struct RawEntry {
    uint8_t boot, type;
    uint32_t lbaStart, lbaCount;
};
RawEntry ReadRaw(const uint8_t* sector, int i) {
    const uint8_t* e = sector + kTableOffset + 16 * i;
    return {e[0], e[4], Le32(e + 8), Le32(e + 12)};
}

// An entry with type 0 or no sectors describes nothing; readers treat it as unused.
PartitionInformation FromRaw(const RawEntry& r, uint64_t baseLba, uint32_t sectorBytes) {
    PartitionInformation p;
    if (r.type == kTypeEmpty || r.lbaCount == 0) return p;
    p.StartingOffset = int64_t((baseLba + r.lbaStart) * sectorBytes);
    p.PartitionLength = int64_t(uint64_t(r.lbaCount) * sectorBytes);
    p.HiddenSectors = r.lbaStart;
    p.PartitionType = r.type;
    p.BootIndicator = r.boot == 0x80;
    p.RecognizedPartition = !IsContainerType(r.type) && r.type != kTypeGptProtective;
    return p;
}

}  // namespace

Result<DriveLayoutInformation, MbrReadError> DecodeMbr(const SectorReader& read, uint32_t sectorBytes,
                                                       uint64_t diskBytes) {
    DriveLayoutInformation layout;
    DriveLayoutInformation* out = &layout;
    out->PartitionCount = 4;
    out->Kind = LayoutKind::Unreadable;
    const auto fail = [&](int code) {
        MbrReadError e;
        static_cast<Error&>(e) = Error(code, SystemErrorText(code));
        e.asRead = std::move(layout);
        return e;
    };
    std::vector<uint8_t> sector(sectorBytes);
    if (!read(0, sector.data())) return fail(EIO);
    if (!HasBootSignature(sector.data())) {
        out->Kind = LayoutKind::Empty;  // no table: an empty layout
        return layout;
    }
    out->Signature = Le32(sector.data() + kSignatureOffset);

    int container = -1;
    bool protective = false;
    for (int i = 0; i < 4; ++i) {
        out->PartitionEntry[i] = FromRaw(ReadRaw(sector.data(), i), 0, sectorBytes);
        if (container < 0 && IsContainerType(out->PartitionEntry[i].PartitionType)) container = i;
        // Any protective entry makes the drive a GPT disk, a hybrid MBR included: its partitions
        // are what the GPT says, and an MBR written over it would contradict the GPT.
        protective |= out->PartitionEntry[i].PartitionType == kTypeGptProtective;
    }

    if (container >= 0) {
        const uint64_t diskSectors = diskBytes / sectorBytes;
        const uint64_t extLba = uint64_t(out->PartitionEntry[container].StartingOffset) / sectorBytes;
        const uint64_t extEnd =
            extLba + uint64_t(out->PartitionEntry[container].PartitionLength) / sectorBytes;
        std::set<uint64_t> visited;
        uint64_t ebrLba = extLba;
        for (int k = 1;; ++k) {
            // A record outside the extended partition or the disk, or one seen before (a loop),
            // ends the chain: the link that led there stays in the layout as read.
            if (ebrLba < extLba || ebrLba >= extEnd || ebrLba >= diskSectors) break;
            if (!visited.insert(ebrLba).second) break;
            if (k > kMaxGroups) return fail(EOVERFLOW);
            if (!read(ebrLba, sector.data())) return fail(EIO);
            if (!HasBootSignature(sector.data())) break;
            out->PartitionEntry[4 * k] = FromRaw(ReadRaw(sector.data(), 0), ebrLba, sectorBytes);
            if (IsContainerType(out->PartitionEntry[4 * k].PartitionType)) {
                out->PartitionEntry[4 * k] = {};  // a record's first entry must be a logical drive
            }
            out->PartitionCount = 4 * k + 4;
            const RawEntry link = ReadRaw(sector.data(), 1);
            if (!IsContainerType(link.type) || link.lbaCount == 0) break;
            out->PartitionEntry[4 * k + 1] = FromRaw(link, extLba, sectorBytes);
            ebrLba = extLba + link.lbaStart;
        }
    }

    uint32_t number = 0;
    for (uint32_t i = 0; i < out->PartitionCount; ++i) {
        PartitionInformation& p = out->PartitionEntry[i];
        if (!p.IsEmpty() && !IsContainerType(p.PartitionType)) p.PartitionNumber = ++number;
    }
    out->Kind = protective ? LayoutKind::Gpt : LayoutKind::Mbr;
    return layout;
}

namespace {

struct Extent {
    uint64_t start, end;  // bytes, end exclusive
    int entry;            // layout entry, or -1 - k for the k-th extended boot record
};

std::string Describe(int entry) {
    return entry >= 0 ? Format(Tr("entry %1"), entry) : Format(Tr("extended boot record %1"), -1 - entry);
}

// The first two extents that overlap, in words; empty when none do.
std::string FirstOverlap(std::vector<Extent> v) {
    std::sort(v.begin(), v.end(), [](const Extent& a, const Extent& b) { return a.start < b.start; });
    for (size_t i = 1; i < v.size(); ++i) {
        if (v[i].start < v[i - 1].end) {
            return Format(Tr("%1 overlaps %2"), Describe(v[i - 1].entry), Describe(v[i].entry));
        }
    }
    return {};
}

// The sector of each extended boot record, group k = 1.. in order; empty when the container is absent.
std::vector<uint64_t> EbrOffsets(const DriveLayoutInformation& l, int container) {
    std::vector<uint64_t> offsets;
    if (container < 0) return offsets;
    const int groups = int(l.PartitionCount / 4) - 1;
    for (int k = 1; k <= groups; ++k) {
        offsets.push_back(k == 1 ? uint64_t(l.PartitionEntry[container].StartingOffset)
                                 : uint64_t(l.PartitionEntry[4 * (k - 1) + 1].StartingOffset));
    }
    return offsets;
}

int FindContainer(const DriveLayoutInformation& l) {
    for (int i = 0; i < 4; ++i)
        if (IsContainerType(l.PartitionEntry[i].PartitionType)) return i;
    return -1;
}

}  // namespace

Status ValidateLayout(const DriveLayoutInformation& l, uint32_t ss, uint64_t diskBytes) {
    const auto refuse = [](std::string why) { return Error(EINVAL, std::move(why)); };
    if (l.PartitionCount < 4 || l.PartitionCount > kLayoutEntries || l.PartitionCount % 4 != 0) {
        return refuse(
            Format(Tr("the layout has %1 entries, not a multiple of 4 from 4 to 40"), l.PartitionCount));
    }
    int containers = 0;
    for (uint32_t i = 0; i < l.PartitionCount; ++i) {
        const PartitionInformation& p = l.PartitionEntry[i];
        if (p.PartitionLength == 0 && p.PartitionType == 0 && p.StartingOffset == 0) continue;
        const std::string name = Describe(int(i));
        if (p.PartitionType == 0 || p.PartitionLength <= 0 || p.StartingOffset < 0) {
            return refuse(Format(Tr("%1 has no type or no length"), name));
        }
        const uint64_t start = uint64_t(p.StartingOffset), len = uint64_t(p.PartitionLength);
        if (start % ss != 0 || len % ss != 0) {
            return refuse(Format(Tr("%1 is not on sector boundaries"), name));
        }
        if (start < ss) {
            return refuse(Format(Tr("%1 covers the partition table in sector 0"), name));
        }
        if (start > diskBytes || len > diskBytes - start) {
            return refuse(Format(Tr("%1 reaches past the end of the disk"), name));
        }
        if (start / ss > UINT32_MAX || len / ss > UINT32_MAX) {
            return refuse(Format(Tr("%1 lies beyond what an MBR can address"), name));
        }
        const bool container = IsContainerType(p.PartitionType);
        if (i < 4) {
            containers += container;
        } else if (i % 4 == 0 && container) {
            return refuse(Format(Tr("%1 must be a logical drive, not a container"), name));
        } else if (i % 4 == 1 && !container) {
            return refuse(Format(Tr("%1 must be a link to the next extended boot record"), name));
        } else if (i % 4 >= 2) {
            return refuse(Format(Tr("%1 must be empty"), name));
        }
    }
    if (containers > 1) {
        return refuse(Tr("more than one extended partition"));
    }
    const int container = FindContainer(l);
    const int groups = int(l.PartitionCount / 4) - 1;
    if (groups > 0 && container < 0) {
        return refuse(Tr("logical drives without an extended partition"));
    }

    std::vector<Extent> primaries;
    for (int i = 0; i < 4; ++i) {
        const PartitionInformation& p = l.PartitionEntry[i];
        if (!p.IsEmpty() && p.PartitionLength > 0)
            primaries.push_back(
                {uint64_t(p.StartingOffset), uint64_t(p.StartingOffset + p.PartitionLength), i});
    }
    if (std::string why = FirstOverlap(primaries); !why.empty()) return refuse(why);
    if (container < 0) return {};

    const uint64_t cStart = uint64_t(l.PartitionEntry[container].StartingOffset);
    const uint64_t cEnd = cStart + uint64_t(l.PartitionEntry[container].PartitionLength);
    const std::vector<uint64_t> ebrs = EbrOffsets(l, container);
    std::vector<Extent> inner;
    for (int k = 1; k <= groups; ++k) {
        const uint64_t ebr = ebrs[k - 1];
        const PartitionInformation& link = l.PartitionEntry[4 * k + 1];
        const bool last = k == groups;
        if (last != link.IsEmpty()) {
            return refuse(
                last ? std::string(Tr("the last extended boot record links onwards, but nothing follows"))
                     : Format(Tr("extended boot record %1 does not link to the next one"), k));
        }
        if (!link.IsEmpty() && (uint64_t(link.StartingOffset) < cStart ||
                                uint64_t(link.StartingOffset + link.PartitionLength) > cEnd)) {
            return refuse(Format(Tr("%1 leaves the extended partition"), Describe(4 * k + 1)));
        }
        if (ebr < cStart || ebr + ss > cEnd) {
            return refuse(Format(Tr("%1 lies outside the extended partition"), Describe(-1 - k)));
        }
        inner.push_back({ebr, ebr + ss, -1 - k});
        const PartitionInformation& d = l.PartitionEntry[4 * k];
        if (d.IsEmpty()) continue;
        const uint64_t s = uint64_t(d.StartingOffset), e = s + uint64_t(d.PartitionLength);
        if (s <= ebr || e > cEnd) {
            return refuse(
                Format(Tr("%1 does not lie after its extended boot record inside the extended partition"),
                       Describe(4 * k)));
        }
        if ((s - ebr) / ss > UINT32_MAX) {
            return refuse(Format(Tr("%1 lies too far from its extended boot record"), Describe(4 * k)));
        }
        inner.push_back({s, e, 4 * k});
    }
    if (std::string why = FirstOverlap(inner); !why.empty()) return refuse(why);
    return {};
}

namespace {

// CHS address of a sector by the drive's geometry; past cylinder 1023 the conventional
// "use LBA" marker (1023, heads - 1, sectors) is written, as every reader expects.
void PutChs(uint8_t* p, uint64_t lba, const DiskGeometry& g) {
    const uint32_t heads = g.TracksPerCylinder ? g.TracksPerCylinder : 255;
    const uint32_t spt = g.SectorsPerTrack ? g.SectorsPerTrack : 63;
    uint64_t c = lba / (uint64_t(heads) * spt);
    uint32_t h = uint32_t(lba / spt % heads), s = uint32_t(lba % spt + 1);
    if (c > 1023) {
        c = 1023;
        h = heads - 1;
        s = spt;
    }
    p[0] = uint8_t(h);
    p[1] = uint8_t((s & 0x3F) | ((c >> 2) & 0xC0));
    p[2] = uint8_t(c & 0xFF);
}

void PutEntry(uint8_t* sector, int slot, const PartitionInformation& p, uint64_t baseLba, uint32_t ss,
              const DiskGeometry& g) {
    uint8_t* e = sector + kTableOffset + 16 * slot;
    std::memset(e, 0, 16);
    if (p.IsEmpty()) return;
    const uint64_t lba = uint64_t(p.StartingOffset) / ss;
    const uint64_t count = uint64_t(p.PartitionLength) / ss;
    e[0] = p.BootIndicator ? 0x80 : 0x00;
    PutChs(e + 1, lba, g);
    e[4] = p.PartitionType;
    PutChs(e + 5, lba + count - 1, g);
    PutLe32(e + 8, uint32_t(lba - baseLba));
    PutLe32(e + 12, uint32_t(count));
}

}  // namespace

namespace {

uint64_t Le64(const uint8_t* p) {
    return Le32(p) | uint64_t(Le32(p + 4)) << 32;
}

// A run of sectors, [first, first + count).
struct SectorRun {
    uint64_t first, count;
};

// The GPT structures a drive with a protective entry carries: each header ("EFI PART") that is
// really there, and the entry array it names where that lies sanely inside the disk. Headers
// come first: once they are gone no reader takes the arrays for a table.
std::vector<SectorRun> GptStructures(const SectorReader& read, uint32_t ss, uint64_t diskSectors) {
    std::vector<SectorRun> headers, arrays;
    std::vector<uint8_t> sector(ss);
    const auto visit = [&](uint64_t lba) {
        if (lba < 1 || lba >= diskSectors) return uint64_t(0);
        for (const SectorRun& h : headers)
            if (h.first == lba) return uint64_t(0);
        if (!read(lba, sector.data()) || std::memcmp(sector.data(), "EFI PART", 8) != 0) return uint64_t(0);
        headers.push_back({lba, 1});
        // The array: entries of at least 128 bytes, a few MiB at the most, after sector 0 and
        // inside the disk. A header whose fields say otherwise is cleared alone.
        const uint64_t entriesLba = Le64(sector.data() + 72);
        const uint64_t bytes = uint64_t(Le32(sector.data() + 80)) * Le32(sector.data() + 84);
        const uint64_t count = (bytes + ss - 1) / ss;
        if (Le32(sector.data() + 84) >= 128 && bytes > 0 && bytes <= (4u << 20) && entriesLba >= 1 &&
            entriesLba < diskSectors && count <= diskSectors - entriesLba)
            arrays.push_back({entriesLba, count});
        return Le64(sector.data() + 32);  // where the header says its twin lies
    };
    const uint64_t alternate = visit(1);
    visit(alternate);
    visit(diskSectors - 1);
    headers.insert(headers.end(), arrays.begin(), arrays.end());
    return headers;
}

}  // namespace

Result<std::vector<SectorWrite>> EncodeMbr(const DriveLayoutInformation& l, uint32_t ss, uint64_t diskBytes,
                                           const DiskGeometry& g, const uint8_t* oldSector0,
                                           const SectorReader& current) {
    if (Status valid = ValidateLayout(l, ss, diskBytes); !valid) return valid.error();
    std::vector<SectorWrite> writes;
    std::vector<SectorWrite>* out = &writes;

    SectorWrite mbr{0, std::vector<uint8_t>(ss, 0)};
    if (oldSector0 != nullptr) std::memcpy(mbr.bytes.data(), oldSector0, kSignatureOffset);
    PutLe32(mbr.bytes.data() + kSignatureOffset, l.Signature);
    for (int i = 0; i < 4; ++i) PutEntry(mbr.bytes.data(), i, l.PartitionEntry[i], 0, ss, g);
    mbr.bytes[510] = 0x55;
    mbr.bytes[511] = 0xAA;

    // The records in chain order.
    std::vector<SectorWrite> records;
    const int container = FindContainer(l);
    if (container >= 0) {
        const uint64_t extLba = uint64_t(l.PartitionEntry[container].StartingOffset) / ss;
        std::vector<uint64_t> ebrs = EbrOffsets(l, container);
        // An extended partition without logical drives still gets an empty record at its start,
        // so that no stale record there is taken for the head of a chain.
        if (ebrs.empty()) ebrs.push_back(uint64_t(l.PartitionEntry[container].StartingOffset));
        for (size_t k = 1; k <= ebrs.size(); ++k) {
            SectorWrite ebr{ebrs[k - 1] / ss, std::vector<uint8_t>(ss, 0)};
            if (4 * k < l.PartitionCount) {
                PutEntry(ebr.bytes.data(), 0, l.PartitionEntry[4 * k], ebr.lba, ss, g);
                PutEntry(ebr.bytes.data(), 1, l.PartitionEntry[4 * k + 1], extLba, ss, g);
            }
            ebr.bytes[510] = 0x55;
            ebr.bytes[511] = 0xAA;
            records.push_back(std::move(ebr));
        }
    }

    // Nothing is ever cleared inside a partition of the new table, over one of its records or
    // over sector 0.
    const uint64_t diskSectors = diskBytes / ss;
    std::vector<SectorRun> kept{{0, 1}};
    for (uint32_t i = 0; i < l.PartitionCount; ++i) {
        const PartitionInformation& p = l.PartitionEntry[i];
        if (!p.IsEmpty() && !IsContainerType(p.PartitionType))
            kept.push_back({uint64_t(p.StartingOffset) / ss, uint64_t(p.PartitionLength) / ss});
    }
    for (const SectorWrite& r : records) kept.push_back({r.lba, 1});
    const auto isKept = [&](uint64_t lba) {
        for (const SectorRun& k : kept)
            if (lba >= k.first && lba - k.first < k.count) return true;
        return false;
    };
    std::vector<uint8_t> sector(ss);
    const auto isZero = [](const uint8_t* p, size_t n) {
        return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
    };
    // Zeros over a run: writes of the sectors in it that are neither kept nor zero already,
    // neighbours joined into one write.
    const auto clear = [&](const SectorRun& run) {
        bool joined = false;
        for (uint64_t lba = run.first; lba < run.first + run.count && lba < diskSectors; ++lba) {
            if (isKept(lba) || !current(lba, sector.data()) || isZero(sector.data(), ss)) {
                joined = false;
                continue;
            }
            if (joined)
                out->back().bytes.resize(out->back().bytes.size() + ss, 0);
            else
                out->push_back({lba, std::vector<uint8_t>(ss, 0)});
            joined = true;
        }
    };

    // What the drive holds now decides what else must go, and in which order. A drive that
    // cannot be read gets the table alone.
    DriveLayoutInformation now;
    bool known = false;
    if (current) {
        if (auto read = DecodeMbr(current, ss, diskBytes)) {
            now = std::move(read).value();
            known = true;
        }
    }

    // A GPT goes first, headers before arrays: cut short, the drive still has its protective
    // entry and is still a GPT disk to this program, which can initialise it again.
    if (known && now.Kind == LayoutKind::Gpt)
        for (const SectorRun& run : GptStructures(current, ss, diskSectors)) clear(run);

    // Each record before the sector that links to it, the MBR last: cut short anywhere, the
    // chain on the disk is the old one (nothing links to a new record yet) or the new one.
    for (auto it = records.rbegin(); it != records.rend(); ++it) out->push_back(std::move(*it));
    out->push_back(std::move(mbr));

    // Records of the old chain that the new one no longer reaches are cleared only now that no
    // link points to them.
    if (known) {
        const std::vector<uint64_t> old = EbrOffsets(now, FindContainer(now));
        for (uint64_t offset : old) clear({offset / ss, 1});
    }

    // A sector that already holds its new bytes need not be written.
    if (current) {
        std::vector<SectorWrite> changed;
        for (SectorWrite& w : *out) {
            bool same = true;
            for (uint64_t i = 0; same && i < w.bytes.size() / ss; ++i)
                same = current(w.lba + i, sector.data()) &&
                       std::memcmp(sector.data(), w.bytes.data() + i * ss, ss) == 0;
            if (!same) changed.push_back(std::move(w));
        }
        *out = std::move(changed);
    }
    return writes;
}

int LinuxPartitionNumber(const DriveLayoutInformation& l, int entry) {
    if (entry < 0 || uint32_t(entry) >= l.PartitionCount) return 0;
    const PartitionInformation& p = l.PartitionEntry[entry];
    if (p.IsEmpty() || IsContainerType(p.PartitionType)) return 0;
    if (entry < 4) return entry + 1;
    return entry % 4 == 0 ? 4 + entry / 4 : 0;
}

}  // namespace qv::dev
