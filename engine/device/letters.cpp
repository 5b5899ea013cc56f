#include "engine/device/letters.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/device/device.h"
#include "engine/device/sysfs.h"

namespace qv::dev {

namespace {

bool SameVolume(const VolumeEntry& a, const VolumeEntry& b) {
    return a.drivePath == b.drivePath && a.startBytes == b.startBytes && a.lengthBytes == b.lengthBytes &&
           a.node == b.node;
}

dev_t DevnoOf(const std::string& node) {
    struct stat st {};
    return !node.empty() && stat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode) ? st.st_rdev : 0;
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

LetterTable& LetterTable::Instance() {
    static LetterTable table;
    return table;
}

void LetterTable::RegisterImage(const std::string& path, uint32_t sectorBytes) {
    const std::string key = CanonicalPath(path);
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
    const std::string real = CanonicalPath(path);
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
    return WholeDiskNodes();
}

namespace {

std::mutex g_offersMutex;
std::vector<std::pair<dev_t, LayoutOffer::Layout>> g_offers;

// The layout offered for a block device, when there is one and it came.
std::optional<DriveLayoutInformation> OfferedLayout(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
    LayoutOffer::Layout layout;
    {
        std::lock_guard lock(g_offersMutex);
        for (const auto& [devno, offered] : g_offers)
            if (devno == st.st_rdev) layout = offered;
    }
    if (!layout.valid()) return std::nullopt;
    try {
        return layout.get();
    } catch (const std::future_error&) {
        return std::nullopt;
    }
}

// The volumes of one drive that may get a letter, in the order of its layout.
std::vector<VolumeEntry> VolumesOfDrive(const std::string& path, uint32_t sectorBytes) {
    std::vector<VolumeEntry> found;
    DriveLayoutInformation layout;
    if (const auto offered = OfferedLayout(path)) {
        layout = *offered;
    } else {
        OpenOptions o;
        o.readOnly = true;
        o.imageSectorBytes = sectorBytes;
        const auto drive = OpenDriveDevice(path, o);
        if (!drive || !drive->GetLayout(&layout)) return found;
    }
    // The partitions of a GPT disk are not this program's, and those of a drive read at the wrong
    // sector size are not where its entries say: none of them gets a letter, so none can be
    // formatted by one.
    if (layout.Kind == LayoutKind::Gpt || layout.Kind == LayoutKind::WrongSectorSize) return found;
    const bool block = !BlockName(path).empty();
    const std::vector<KernelPartition> kernel =
        block ? KernelPartitions(BlockName(path)) : std::vector<KernelPartition>{};
    for (uint32_t i = 0; i < layout.PartitionCount; ++i) {
        const PartitionInformation& p = layout.PartitionEntry[i];
        if (p.PartitionNumber == 0 || !p.RecognizedPartition || p.PartitionLength <= 0) continue;
        VolumeEntry v;
        v.drivePath = path;
        v.startBytes = uint64_t(p.StartingOffset);
        v.lengthBytes = uint64_t(p.PartitionLength);
        v.imageSectorBytes = sectorBytes;
        if (block) {
            // The kernel must know the partition for it to be a volume one can open.
            if (layout.Kind == LayoutKind::WholeDiskFilesystem) {
                v.node = path;
            } else {
                for (const KernelPartition& k : kernel)
                    if (k.startBytes == v.startBytes && k.lengthBytes == v.lengthBytes) v.node = k.node;
                if (v.node.empty()) continue;
            }
        }
        found.push_back(v);
    }
    return found;
}

}  // namespace

LayoutOffer::LayoutOffer(dev_t devno, Layout layout) : m_devno(devno) {
    std::lock_guard lock(g_offersMutex);
    g_offers.emplace_back(devno, std::move(layout));
}

LayoutOffer::~LayoutOffer() {
    std::lock_guard lock(g_offersMutex);
    for (auto it = g_offers.begin(); it != g_offers.end(); ++it)
        if (it->first == m_devno) {
            g_offers.erase(it);
            break;
        }
}

LetterTable::DriveList LetterTable::KnownDrives() const {
    DriveList drives;
    for (const std::string& d : MachineDisks()) drives.emplace_back(d, 512);
    std::lock_guard lock(m_mutex);
    drives.insert(drives.end(), m_images.begin(), m_images.end());
    return drives;
}

namespace {

// Asks for both ends of every block device among drives at once, where a drive's layout and the
// probe for a file system on the whole of it read: the disks then read side by side while the
// probes run one by one. The descriptors hold the devices' caches until they are closed.
class EndsRequested {
  public:
    explicit EndsRequested(const std::vector<std::pair<std::string, uint32_t>>& drives) {
        for (const auto& [path, sectorBytes] : drives) {
            const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) continue;
            struct stat st {};
            uint64_t length = 0;
            if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || ioctl(fd, BLKGETSIZE64, &length) != 0 ||
                length == 0) {
                close(fd);
                continue;
            }
            const uint64_t ends = std::min<uint64_t>(length, 1 << 20);
            posix_fadvise(fd, 0, off_t(ends), POSIX_FADV_WILLNEED);
            posix_fadvise(fd, off_t(length - ends), off_t(ends), POSIX_FADV_WILLNEED);
            m_fds.push_back(fd);
        }
    }
    ~EndsRequested() {
        for (int fd : m_fds) close(fd);
    }
    EndsRequested(const EndsRequested&) = delete;
    EndsRequested& operator=(const EndsRequested&) = delete;

  private:
    std::vector<int> m_fds;
};

}  // namespace

std::vector<VolumeEntry> LetterTable::ScanDrives(const DriveList& drives, bool sideBySide) {
    // Reading a layout mostly waits: for a disk, for a loop device's worker, for a cold cache
    // (a block device's cache goes with its last close). The drives are read side by side, each
    // on its own thread, and their volumes joined in the drives' order, as one by one. A process
    // that reads a few drives once probes them one by one on this thread, their sectors asked
    // for at once first: a thread's stack and heap, and the probe's buffers on each of them,
    // cost more than the probes themselves.
    std::vector<std::vector<VolumeEntry>> perDrive(drives.size());
    std::vector<std::thread> readers;
    std::optional<EndsRequested> requested;
    if (!sideBySide && drives.size() > 1) requested.emplace(drives);
    for (size_t i = 1; i < drives.size(); ++i) {
        if (sideBySide)
            readers.emplace_back([&, i] { perDrive[i] = VolumesOfDrive(drives[i].first, drives[i].second); });
        else
            perDrive[i] = VolumesOfDrive(drives[i].first, drives[i].second);
    }
    if (!drives.empty()) perDrive[0] = VolumesOfDrive(drives[0].first, drives[0].second);
    for (std::thread& t : readers) t.join();
    std::vector<VolumeEntry> found;
    for (std::vector<VolumeEntry>& volumes : perDrive)
        for (VolumeEntry& v : volumes) found.push_back(std::move(v));
    return found;
}

std::vector<VolumeEntry> LetterTable::AssignLetters(std::vector<VolumeEntry> fresh,
                                                    const std::vector<VolumeEntry>& remembered) {
    const dev_t root = RootDevice();
    std::vector<VolumeEntry> next;
    uint32_t used = 0;
    bool rootSeen = false;
    // First pass: the root volume takes C, known volumes keep their letters.
    for (VolumeEntry& v : fresh) {
        if (root != 0 && !v.node.empty() && DevnoOf(v.node) == root && !rootSeen) {
            v.letter = 'C';
            rootSeen = true;
        } else {
            for (const VolumeEntry& old : remembered)
                if (SameVolume(old, v) && old.letter != 'C') v.letter = old.letter;
        }
        if (v.letter && (used & (1u << (v.letter - 'A')))) v.letter = 0;
        if (v.letter) used |= 1u << (v.letter - 'A');
    }
    // "/" always has C, even when it lies on no drive we know; opening C: reaches its device.
    used |= 1u << ('C' - 'A');
    if (!rootSeen && root != 0) {
        VolumeEntry c;
        c.letter = 'C';
        const std::string name = BlockNameOf(root);
        c.node = name.empty() ? std::string() : "/dev/" + name;
        c.drivePath = c.node;
        next.push_back(c);
    }
    for (VolumeEntry& v : fresh) {
        if (!v.letter) {
            for (char l = 'D'; l <= 'Z'; ++l)
                if (!(used & (1u << (l - 'A')))) {
                    v.letter = l;
                    used |= 1u << (l - 'A');
                    break;
                }
        }
        if (v.letter) next.push_back(v);
    }
    std::sort(next.begin(), next.end(), [](auto& a, auto& b) { return a.letter < b.letter; });
    return next;
}

void LetterTable::Refresh() {
    std::vector<VolumeEntry> fresh = ScanDrives(KnownDrives(), true);
    std::lock_guard lock(m_mutex);
    m_volumes = AssignLetters(std::move(fresh), m_volumes);
}

void LetterTable::SetReadOnce(bool once) {
    std::lock_guard lock(m_mutex);
    m_readOnce = once;
}

bool LetterTable::ReadsOnlySomeDrives() const {
    std::lock_guard lock(m_mutex);
    return m_readOnce && m_volumes.empty();
}

std::vector<VolumeEntry> LetterTable::VolumesFor(const std::string& drivePath) {
    if (!ReadsOnlySomeDrives()) return Volumes();
    // With nothing remembered, letters go to the volumes in the drives' order, C to the root
    // volume wherever it lies: the letters of a drive's volumes follow from the drives before
    // it alone. The drives after it are not read.
    DriveList drives = KnownDrives();
    struct stat want {};
    const bool block = stat(drivePath.c_str(), &want) == 0 && S_ISBLK(want.st_mode);
    const std::string canonical = block ? std::string() : CanonicalPath(drivePath);
    size_t end = 0;
    for (; end < drives.size(); ++end) {
        struct stat st {};
        if (block ? stat(drives[end].first.c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
                        st.st_rdev == want.st_rdev
                  : CanonicalPath(drives[end].first) == canonical)
            break;
    }
    if (end == drives.size()) return Volumes();
    drives.resize(end + 1);
    return AssignLetters(ScanDrives(drives, false), {});
}

uint32_t LetterTable::GetLogicalDrives() {
    Refresh();
    std::lock_guard lock(m_mutex);
    uint32_t mask = 0;
    for (const VolumeEntry& v : m_volumes) mask |= 1u << (v.letter - 'A');
    return mask;
}

std::optional<VolumeEntry> LetterTable::Lookup(char letter) {
    Refresh();
    std::lock_guard lock(m_mutex);
    for (const VolumeEntry& v : m_volumes)
        if (v.letter == letter) return v;
    return std::nullopt;
}

std::vector<VolumeEntry> LetterTable::Volumes() {
    Refresh();
    std::lock_guard lock(m_mutex);
    return m_volumes;
}

std::string WaitForNewVolume(uint32_t lettersBefore, const std::string& drivePath,
                             const PartitionInformation& partition, int timeoutMs) {
    LetterTable& letters = LetterTable::Instance();
    const std::string drive = CanonicalPath(drivePath);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const std::vector<VolumeEntry> volumes = letters.Volumes();
        uint32_t present = 0;
        for (const VolumeEntry& v : volumes) present |= 1u << (v.letter - 'A');
        const uint32_t changed = present ^ lettersBefore;
        const auto isTheNewPartition = [&](char letter) {
            for (const VolumeEntry& v : volumes)
                if (v.letter == letter)
                    return CanonicalPath(v.drivePath) == drive &&
                           v.startBytes == uint64_t(partition.StartingOffset) &&
                           v.lengthBytes == uint64_t(partition.PartitionLength);
            return false;
        };
        // Letters that came since lettersBefore first, the lowest first. Then every other
        // present letter: when a volume of another drive vanished meanwhile, its letter went to
        // the next new volume, and the mask alone shows no change. The volume behind a letter,
        // not the letter, says whether it is the new partition.
        for (const uint32_t mask : {changed, present & ~changed})
            for (int n = 0; n < 26; ++n)
                if ((mask & (1u << n)) && isTheNewPartition(char('A' + n)))
                    return std::string("\\\\.\\") + char('A' + n) + ":";
        if (std::chrono::steady_clock::now() >= deadline) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace qv::dev
