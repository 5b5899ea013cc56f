/*
 * Turns a command-line volume name into a NamedVolume holding where the volume lies and its
 * current letter. ResolveVolumeName tries the forms in a fixed order: a UUID=, LABEL= or PARTUUID=
 * tag, then a drive letter, then a path that stat reports as a block device or a regular image
 * file. Tags go to ResolveTag, which checks every volume of the letter table. It succeeds only
 * when exactly one volume matches. Each failure comes back through Failed as a NameError, and
 * refused tells a bad name apart from a system error.
 */
#include "engine/volumenames.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "engine/device/device.h"
#include "engine/device/error.h"
#include "engine/device/mbr.h"
#include "engine/device/sysfs.h"
#include "engine/letters.h"
#include "engine/text/tr.h"

namespace qv {

namespace {

struct Tag {
    std::string key;  // UUID, LABEL, PARTUUID
    std::string value;
};

// Fills out and returns true only for one of the three prefixes; any other name, including a
// lowercase "uuid=", is not a tag. A value such as LABEL="" comes out empty.
bool ParseTag(const std::string& name, Tag* out) {
    for (const char* key : {"UUID", "LABEL", "PARTUUID"}) {
        const std::string prefix = std::string(key) + "=";
        // rfind from position 0 can only match at the start, so this is a starts-with test.
        if (name.rfind(prefix, 0) != 0) continue;
        out->key = key;
        out->value = name.substr(prefix.size());
        // fstab allows the value in quotes.
        if (out->value.size() >= 2 && out->value.front() == '"' && out->value.back() == '"')
            out->value = out->value.substr(1, out->value.size() - 2);
        return true;
    }
    return false;
}

// Compares byte by byte, so texts of different lengths never match, even when ignoreCase is set.
bool SameText(const std::string& a, const std::string& b, bool ignoreCase) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (ignoreCase ? std::tolower(x) != std::tolower(y) : x != y) return false;
    }
    return true;
}

// The PARTUUIDs of a drive's partitions, as Linux makes them for an MBR table: the disk
// identifier and the partition number, "%08x-%02x".
std::vector<std::pair<std::string, dev::PartitionInformation>> PartUuidsOf(const std::string& drivePath,
                                                                           uint32_t sectorBytes) {
    std::vector<std::pair<std::string, dev::PartitionInformation>> out;
    dev::OpenOptions o;
    o.readOnly = true;
    o.imageSectorBytes = sectorBytes;
    const auto drive = dev::OpenDriveDevice(drivePath, o);
    dev::DriveLayoutInformation layout;
    if (!drive || !drive->GetLayout(&layout) || layout.Kind != dev::LayoutKind::Mbr) return out;
    // Stops at both the table's count and the fixed array size, so a count larger than the array
    // cannot read past it.
    for (uint32_t i = 0; i < layout.PartitionCount && i < uint32_t(dev::kLayoutEntries); ++i) {
        const int n = dev::LinuxPartitionNumber(layout, int(i));
        // Entries without a positive number get no PARTUUID and so can never match a tag.
        if (n <= 0) continue;
        char id[32];
        // For example, signature 0x1a2b3c4d and number 5 give "1a2b3c4d-05".
        std::snprintf(id, sizeof id, "%08x-%02x", layout.Signature, n);
        out.emplace_back(id, layout.PartitionEntry[i]);
    }
    return out;
}

// Prefers the device node and adds the letter when there is one, as in "/dev/sdb1 (E:)", for the
// list of ambiguous matches.
std::string NameOf(const LetteredVolume& v) {
    std::string name = v.where.node.empty() ? v.where.drivePath : v.where.node;
    if (v.letter) name += std::string(" (") + v.letter + ":)";
    return name;
}

// Only the Error base of e is assigned, so refused is set on its own afterwards.
NameError Failed(int code, std::string text, bool refused) {
    NameError e;
    static_cast<Error&>(e) = Error(code, std::move(text));
    e.refused = refused;
    return e;
}

Result<NamedVolume, NameError> ResolveTag(const Tag& tag) {
    std::vector<LetteredVolume> matches;
    const std::vector<LetteredVolume> volumes = LetterTable::Instance().Read();
    if (tag.key == "PARTUUID") {
        // One read of each drive's table gives every partition's PARTUUID.
        std::vector<std::string> drivesRead;
        for (const LetteredVolume& v : volumes) {
            // Several volumes share one drivePath, so without this check the same table would be
            // read again and its matches added twice.
            if (std::find(drivesRead.begin(), drivesRead.end(), v.where.drivePath) != drivesRead.end())
                continue;
            drivesRead.push_back(v.where.drivePath);
            for (const auto& [id, p] : PartUuidsOf(v.where.drivePath, v.where.imageSectorBytes)) {
                if (!SameText(id, tag.value, true)) continue;
                // A partition is tied to its volume by drive, start and length all matching; a
                // PARTUUID whose partition has no volume in the table adds nothing.
                for (const LetteredVolume& w : volumes)
                    if (w.where.drivePath == v.where.drivePath &&
                        w.where.startBytes == uint64_t(p.StartingOffset) &&
                        w.where.lengthBytes == uint64_t(p.PartitionLength))
                        matches.push_back(w);
            }
        }
    } else {
        for (const LetteredVolume& v : volumes) {
            dev::OpenOptions o;
            o.readOnly = true;
            o.imageSectorBytes = v.where.imageSectorBytes;
            const auto volume = dev::OpenVolumeAt(v.where, o);
            std::vector<dev::VolumeSignature> found;
            if (!volume || !volume->ListSignatures(&found)) continue;
            for (const dev::VolumeSignature& f : found) {
                // blkid prints a FAT serial in capitals and a file system UUID in small letters;
                // either is accepted as typed. A label is compared exactly.
                const bool hit = tag.key == "UUID" ? SameText(f.uuid, tag.value, true)
                                                   : (!f.label.empty() && f.label == tag.value);
                // Stops at the first matching signature, so a volume with two matching signatures
                // is still added only once.
                if (hit) {
                    matches.push_back(v);
                    break;
                }
            }
        }
    }
    const std::string name = tag.key + "=" + tag.value;
    // Both this case and the one below are refused: the tag itself is at fault, not the system.
    if (matches.empty()) return Failed(ENOENT, Format(Tr("No volume has %1."), name), true);
    if (matches.size() > 1) {
        std::string list;
        for (const LetteredVolume& m : matches) list += (list.empty() ? "" : ", ") + NameOf(m);
        return Failed(
            EINVAL,
            Format(Tr("%1 names more than one volume (%2): name one of them by its device."), name, list),
            true);
    }
    NamedVolume out;
    out.where = matches.front().where;
    out.letter = matches.front().letter;
    return out;
}

}  // namespace

// Parses into a Tag that is then thrown away.
bool IsVolumeTag(const std::string& name) {
    Tag tag;
    return ParseTag(name, &tag);
}

Result<NamedVolume, NameError> ResolveVolumeName(const std::string& name, uint32_t imageSectorBytes) {
    NamedVolume out;
    Tag tag;
    // Tags are checked before letters and paths, so a file really named "LABEL=x" is never opened
    // as a path.
    if (ParseTag(name, &tag)) return ResolveTag(tag);
    if (const char letter = LetterOfPath(name)) {
        const auto v = LetterTable::Instance().Lookup(letter);
        // A letter that names no volume is not refused and reports ENOENT, as opening it would.
        if (!v) return Failed(ENOENT, dev::SystemErrorText(ENOENT), false);
        out.where = v->where;
        out.letter = letter;
        return out;
    }
    // A node or an image file: the volume is what the path opens now, by the file itself.
    struct stat st {};
    // Reads errno before anything else can change it.
    if (stat(name.c_str(), &st) != 0) return Failed(errno, dev::SystemErrorText(errno), false);
    dev::VolumeLocation& where = out.where;
    if (S_ISBLK(st.st_mode)) {
        std::string disk;
        if (const auto part = dev::PartitionOfNode(name, &disk)) {
            where.drivePath = "/dev/" + disk;
            where.startBytes = part->startBytes;
            where.lengthBytes = part->lengthBytes;
        } else {
            where.drivePath = name;
            where.lengthBytes =
                std::strtoull(dev::BlockAttribute(dev::BlockNameOf(st.st_rdev), "size").c_str(), nullptr,
                              10) *
                512;
        }
        where.node = name;
        where.drive = dev::DriveKeyOf(where.drivePath);
    } else if (S_ISREG(st.st_mode)) {
        where.drivePath = name;
        where.drive = dev::DriveKeyOf(name);
        where.lengthBytes = uint64_t(st.st_size);
        where.imageSectorBytes = imageSectorBytes;
    } else {
        return Failed(ENOTBLK, dev::NotADriveText(name), true);
    }
    // Checks the location against the table afresh, so a path reached by node or file still gets
    // its letter when one is assigned.
    out.letter = LetterAt(LetterTable::Instance().Read(), where);
    return out;
}

}  // namespace qv
