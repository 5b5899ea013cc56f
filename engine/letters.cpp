#include "engine/letters.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>

#include "engine/device/device.h"
#include "engine/device/mbr.h"
#include "engine/device/mounttable.h"
#include "engine/device/sysfs.h"

namespace qv {

namespace {

// The kernel registers an extended partition as a stub of one or two sectors (its boot record):
// no volume can live there.
constexpr uint64_t kContainerStubBytes = 4096;

// Whether udev's database says a whole disk holds a file system. Nothing is read from the disk:
// without udev's database a disk without partitions simply has no letter (it is still a drive,
// and its node names it).
bool UdevSaysFilesystem(dev_t devno) {
    std::ifstream in("/run/udev/data/b" + std::to_string(major(devno)) + ":" + std::to_string(minor(devno)));
    std::string line;
    while (std::getline(in, line))
        if (line == "E:ID_FS_USAGE=filesystem") return true;
    return false;
}

// The volumes of a machine disk: the partitions the kernel has, or the whole disk when it holds
// "/" or a file system udev knows of.
std::vector<dev::VolumeLocation> VolumesOfDisk(const std::string& node, dev_t root) {
    std::vector<dev::VolumeLocation> found;
    struct stat st {};
    if (stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return found;
    const dev::DriveKey key = dev::DriveKeyOf(node);
    const std::vector<dev::KernelPartition> parts = dev::KernelPartitions(dev::BlockNameOf(st.st_rdev));
    for (const dev::KernelPartition& k : parts) {
        if (k.lengthBytes <= kContainerStubBytes) continue;
        dev::VolumeLocation v;
        v.drivePath = node;
        v.drive = key;
        v.startBytes = k.startBytes;
        v.lengthBytes = k.lengthBytes;
        v.node = k.node;
        found.push_back(v);
    }
    if (parts.empty() && (st.st_rdev == root || UdevSaysFilesystem(st.st_rdev))) {
        const std::string size = dev::BlockAttribute(dev::BlockNameOf(st.st_rdev), "size");
        dev::VolumeLocation v;
        v.drivePath = node;
        v.drive = key;
        v.lengthBytes = std::strtoull(size.c_str(), nullptr, 10) * 512;
        v.node = node;
        if (v.lengthBytes) found.push_back(v);
    }
    return found;
}

// The volumes of an image file: the partitions of its table (every entry but the extended
// partition and its links), or the whole file when it holds a file system.
std::vector<dev::VolumeLocation> VolumesOfImage(const std::string& path, uint32_t sectorBytes,
                                                const std::vector<KnownLayout>& known) {
    std::vector<dev::VolumeLocation> found;
    const dev::DriveKey key = dev::DriveKeyOf(path);
    if (!key.Known()) return found;
    dev::DriveLayoutInformation layout;
    const auto given = std::find_if(known.begin(), known.end(),
                                    [&](const KnownLayout& k) { return k.layout && k.drive == key; });
    if (given != known.end()) {
        layout = *given->layout;
    } else {
        dev::OpenOptions o;
        o.readOnly = true;
        o.imageSectorBytes = sectorBytes;
        const auto drive = dev::OpenDriveDevice(path, o);
        if (!drive || !drive->GetLayout(&layout)) return found;
    }
    // The partitions of a GPT disk are not this program's (the codec reads none of them), and those
    // of a drive read at the wrong sector size are not where its entries say.
    if (layout.Kind == dev::LayoutKind::Gpt || layout.Kind == dev::LayoutKind::WrongSectorSize) return found;
    for (uint32_t i = 0; i < layout.PartitionCount && i < uint32_t(dev::kLayoutEntries); ++i) {
        const dev::PartitionInformation& p = layout.PartitionEntry[i];
        const bool whole = layout.Kind == dev::LayoutKind::WholeDiskFilesystem && i == 0;
        if (!whole && dev::LinuxPartitionNumber(layout, int(i)) == 0) continue;
        if (p.PartitionLength <= 0 || p.StartingOffset < 0) continue;
        dev::VolumeLocation v;
        v.drivePath = path;
        v.drive = key;
        v.startBytes = uint64_t(p.StartingOffset);
        v.lengthBytes = uint64_t(p.PartitionLength);
        v.imageSectorBytes = sectorBytes;
        found.push_back(v);
    }
    return found;
}

}  // namespace

char LetterOfPath(const std::string& path) {
    std::string p = path;
    if (p.rfind("\\\\.\\", 0) == 0) p = p.substr(4);
    if (p.size() < 2 || p.size() > 3 || p[1] != ':' || !std::isalpha(static_cast<unsigned char>(p[0])))
        return 0;
    if (p.size() == 3 && p[2] != '\\' && p[2] != '/') return 0;
    return char(std::toupper(static_cast<unsigned char>(p[0])));
}

char LetterAt(const std::vector<LetteredVolume>& volumes, const dev::VolumeLocation& where) {
    for (const LetteredVolume& v : volumes)
        if (v.letter && v.where.SameVolume(where)) return v.letter;
    return 0;
}

LetterTable& LetterTable::Instance() {
    static LetterTable table;
    return table;
}

void LetterTable::RegisterImage(const std::string& path, uint32_t sectorBytes) {
    const std::string key = dev::CanonicalPath(path);
    std::lock_guard lock(m_mutex);
    for (auto& [p, ss] : m_images)
        if (p == key) {
            ss = sectorBytes;
            return;
        }
    m_images.emplace_back(key, sectorBytes);
}

std::vector<std::string> LetterTable::Images() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& [p, ss] : m_images) out.push_back(p);
    return out;
}

uint32_t LetterTable::ImageSectorBytes(const std::string& path) const {
    const std::string real = dev::CanonicalPath(path);
    std::lock_guard lock(m_mutex);
    for (const auto& [p, ss] : m_images)
        if (p == path || p == real) return ss;
    return 512;
}

void LetterTable::SetMachineDisks(std::optional<std::vector<std::string>> nodes) {
    std::lock_guard lock(m_mutex);
    m_machineDisks = std::move(nodes);
}

std::vector<std::string> LetterTable::MachineDisks() const {
    {
        std::lock_guard lock(m_mutex);
        if (m_machineDisks) return *m_machineDisks;
    }
    return dev::WholeDiskNodes();
}

LetterTable::DriveList LetterTable::KnownDrives() const {
    DriveList drives;
    for (const std::string& d : MachineDisks()) drives.emplace_back(d, 0);
    std::lock_guard lock(m_mutex);
    drives.insert(drives.end(), m_images.begin(), m_images.end());
    return drives;
}

std::vector<LetteredVolume> LetterTable::Read(const std::vector<KnownLayout>& known) {
    const dev_t root = dev::RootDevice();
    std::vector<LetteredVolume> fresh;
    bool rootSeen = false;
    for (const auto& [path, sectorBytes] : KnownDrives()) {
        const std::vector<dev::VolumeLocation> volumes =
            sectorBytes == 0 ? VolumesOfDisk(path, root) : VolumesOfImage(path, sectorBytes, known);
        for (const dev::VolumeLocation& v : volumes) {
            LetteredVolume l;
            l.where = v;
            struct stat st {};
            if (!rootSeen && root != 0 && !v.node.empty() && stat(v.node.c_str(), &st) == 0 &&
                st.st_rdev == root) {
                l.letter = 'C';
                rootSeen = true;
            }
            fresh.push_back(l);
        }
    }
    std::lock_guard lock(m_mutex);
    // Letters kept: a volume keeps the letter it had while it stays; C is only ever the root's.
    uint32_t used = 1u << ('C' - 'A');
    for (LetteredVolume& v : fresh) {
        if (v.letter) continue;
        for (const LetteredVolume& old : m_lettered)
            if (old.letter != 'C' && old.where.SameVolume(v.where) && !(used & (1u << (old.letter - 'A')))) {
                v.letter = old.letter;
                used |= 1u << (v.letter - 'A');
            }
    }
    // The others take the lowest free letters from D, in the drives' order, while letters last.
    for (LetteredVolume& v : fresh) {
        if (v.letter) continue;
        for (char l = 'D'; l <= 'Z'; ++l)
            if (!(used & (1u << (l - 'A')))) {
                v.letter = l;
                used |= 1u << (l - 'A');
                break;
            }
    }
    m_lettered.clear();
    for (const LetteredVolume& v : fresh)
        if (v.letter) m_lettered.push_back(v);
    // "/" has C even when it lies on no drive we know; opening C: reaches its device.
    if (!rootSeen && root != 0) {
        LetteredVolume c;
        c.letter = 'C';
        const std::string name = dev::BlockNameOf(root);
        c.where.node = name.empty() ? std::string() : "/dev/" + name;
        c.where.drivePath = c.where.node;
        c.where.drive.rdev = root;
        c.where.lengthBytes = std::strtoull(dev::BlockAttribute(name, "size").c_str(), nullptr, 10) * 512;
        m_lettered.push_back(c);
    }
    return fresh;
}

std::vector<LetteredVolume> LetterTable::Volumes() {
    Read();
    std::lock_guard lock(m_mutex);
    std::vector<LetteredVolume> out = m_lettered;
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.letter < b.letter; });
    return out;
}

std::optional<LetteredVolume> LetterTable::Lookup(char letter) {
    for (const LetteredVolume& v : Volumes())
        if (v.letter == letter) return v;
    return std::nullopt;
}

uint32_t LetterTable::GetLogicalDrives() {
    uint32_t mask = 0;
    for (const LetteredVolume& v : Volumes()) mask |= 1u << (v.letter - 'A');
    return mask;
}

}  // namespace qv
