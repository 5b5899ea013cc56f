#include "engine/device/inuse.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "engine/device/mounttable.h"
#include "engine/device/sysfs.h"
#include "engine/text/tr.h"

namespace qv::dev {

namespace fs = std::filesystem;

namespace {

// The clauses this file composes; each names the device first.
std::string MountedClause(const std::string& node, const std::string& where) {
    return Format(Tr("%1 is mounted on %2"), node, where);
}
std::string SwapClause(const std::string& node) {
    return Format(Tr("%1 is used as swap"), node);
}
std::string HolderClause(const std::string& node, const std::string& holder) {
    return Format(Tr("%1 is held by %2"), node, holder);
}
std::string OpenClause(const std::string& node, const ProcessUse& p) {
    return Format(Tr("%1 is open in process %2 (%3)"), node, p.pid, p.comm);
}
std::string ExclusiveClause(const std::string& node) {
    return Format(Tr("%1 is claimed exclusively by another program"), node);
}
std::string LoopClause(const LoopDevice& loop, const std::string& use) {
    return Format(Tr("loop device /dev/%1 over %2: %3"), loop.name, loop.backing, use);
}

bool IsSwapDevice(dev_t devno) {
    for (const SwapRecord& s : ReadSwaps())
        if (!s.file && s.devno == devno) return true;
    return false;
}

std::vector<std::string> Holders(const std::string& sysName) {
    std::vector<std::string> holders;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path("/sys/class/block") / sysName / "holders", ec))
        holders.push_back(e.path().filename().string());
    std::sort(holders.begin(), holders.end());
    return holders;
}

// Whether someone holds the device exclusively (a mount in another namespace, a RAID or
// device-mapper member, another program's O_EXCL open). The probe itself holds it only for the
// moment of the call.
bool ClaimedExclusively(const std::string& node) {
    const int fd = open(node.c_str(), O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return false;
    }
    return errno == EBUSY;
}

// Mounts, swap and holders of one block device; empty when none.
std::string KernelUse(const std::string& node, dev_t devno) {
    const std::string where = MountPointOf(devno);
    if (!where.empty()) return MountedClause(node, where);
    if (IsSwapDevice(devno)) return SwapClause(node);
    const std::string name = BlockNameOf(devno);
    if (!name.empty()) {
        const std::vector<std::string> holders = Holders(name);
        if (!holders.empty()) return HolderClause(node, holders.front());
    }
    return {};
}

}  // namespace

std::string BlockDeviceUse(const std::string& node, dev_t devno, bool openFiles) {
    std::string use = KernelUse(node, devno);
    if (!use.empty()) return use;
    if (openFiles) {
        const std::vector<ProcessUse> users = ProcessesWithOpen(devno);
        if (!users.empty()) {
            use = OpenClause(node, users.front());
            for (size_t i = 1; i < users.size() && i < 4; ++i)
                use += Format(Tr(", in process %1 (%2)"), users[i].pid, users[i].comm);
            return use;
        }
        // A loop device that reads from this one keeps it open inside the kernel.
        for (const LoopDevice& loop : LoopDevices())
            if (loop.backingRdev == devno)
                return Format(Tr("%1 is the backing device of /dev/%2"), node, loop.name);
    }
    if (ClaimedExclusively(node)) return ExclusiveClause(node);
    return {};
}

namespace {

// What LOOP_GET_STATUS64 said of a loop device, for the rest of the process: the in-use checks of
// one command list the loop devices several times, and each open of every /dev/loopN costs. The
// kernel gives a loop device a new disk sequence number with every file bound to it, so the same
// number, offset, length and backing path is still the same binding; a kernel without the number
// is asked every time.
struct LoopStatus {
    std::string diskseq;
    std::string offset;
    LoopDevice loop;
};

std::mutex g_loopStatusMutex;
std::map<std::string, LoopStatus>& LoopStatusCache() {
    static std::map<std::string, LoopStatus> cache;
    return cache;
}

// The loop device's backing store by device and inode, offset included, from the node itself;
// false when the node cannot be opened or asked.
bool StatusOfNode(LoopDevice* loop) {
    const int fd = open(("/dev/" + loop->name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    loop_info64 info{};
    const bool known = ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
    close(fd);
    if (!known) return false;
    loop->backingDev = dev_t(info.lo_device);
    loop->backingIno = ino_t(info.lo_inode);
    loop->backingRdev = dev_t(info.lo_rdevice);
    loop->offsetBytes = info.lo_offset;
    return true;
}

}  // namespace

std::vector<LoopDevice> LoopDevices() {
    std::vector<LoopDevice> loops;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/sys/block", ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("loop", 0) != 0) continue;
        LoopDevice loop;
        loop.name = name;
        loop.backing = BlockAttribute(name, "loop/backing_file");
        if (loop.backing.empty()) continue;  // not bound
        loop.lengthBytes = std::strtoull(BlockAttribute(name, "size").c_str(), nullptr, 10) * 512;
        const std::string diskseq = BlockAttribute(name, "diskseq");
        const std::string offset = BlockAttribute(name, "loop/offset");
        bool known = false;
        if (!diskseq.empty()) {
            const std::lock_guard<std::mutex> hold(g_loopStatusMutex);
            const auto it = LoopStatusCache().find(name);
            if (it != LoopStatusCache().end() && it->second.diskseq == diskseq &&
                it->second.offset == offset && it->second.loop.backing == loop.backing &&
                it->second.loop.lengthBytes == loop.lengthBytes) {
                loop = it->second.loop;
                known = true;
            }
        }
        if (!known && StatusOfNode(&loop)) {
            known = true;
            if (!diskseq.empty()) {
                const std::lock_guard<std::mutex> hold(g_loopStatusMutex);
                LoopStatusCache()[name] = LoopStatus{diskseq, offset, loop};
            }
        }
        if (!known) {
            // Without the node: the path the kernel recorded, which names the same file as long
            // as it was not replaced since.
            std::string path = loop.backing;
            const std::string deleted = " (deleted)";
            if (path.size() > deleted.size() &&
                path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
                continue;  // a file that is gone cannot be the one we are asked about
            struct stat st {};
            if (stat(path.c_str(), &st) != 0) continue;
            loop.backingDev = st.st_dev;
            loop.backingIno = st.st_ino;
            loop.backingRdev = S_ISBLK(st.st_mode) ? st.st_rdev : 0;
            loop.offsetBytes = std::strtoull(offset.c_str(), nullptr, 10);
        }
        loops.push_back(loop);
    }
    std::sort(loops.begin(), loops.end(), [](auto& a, auto& b) { return a.name < b.name; });
    return loops;
}

bool LoopCovers(const LoopDevice& loop, const struct stat& backing, uint64_t start, uint64_t length) {
    const bool same = S_ISBLK(backing.st_mode)
                          ? loop.backingRdev != 0 && loop.backingRdev == backing.st_rdev
                          : loop.backingDev == backing.st_dev && loop.backingIno == backing.st_ino;
    if (!same || length == 0 || loop.lengthBytes == 0) return false;
    const uint64_t end = length > UINT64_MAX - start ? UINT64_MAX : start + length;
    const uint64_t loopEnd =
        loop.lengthBytes > UINT64_MAX - loop.offsetBytes ? UINT64_MAX : loop.offsetBytes + loop.lengthBytes;
    return loop.offsetBytes < end && start < loopEnd;
}

std::vector<std::string> LoopsInUse(const struct stat& backing, uint64_t start, uint64_t length,
                                    const std::string& except) {
    std::vector<std::string> uses;
    for (const LoopDevice& loop : LoopDevices()) {
        if (loop.name == except || !LoopCovers(loop, backing, start, length)) continue;
        std::string use = KernelUse("/dev/" + loop.name, DevnoOfBlockName(loop.name));
        for (const KernelPartition& p : KernelPartitions(loop.name)) {
            if (!use.empty()) break;
            use = KernelUse(p.node, p.devno);
        }
        // An exclusive claim on the loop device or on any of its partitions keeps the whole
        // loop device from being claimed.
        if (use.empty() && ClaimedExclusively("/dev/" + loop.name))
            use = ExclusiveClause("/dev/" + loop.name);
        if (!use.empty()) uses.push_back(LoopClause(loop, use));
    }
    return uses;
}

bool BackingOfLoop(const std::string& name, struct stat* backing, uint64_t* offsetBytes) {
    if (name.rfind("loop", 0) != 0) return false;
    for (const LoopDevice& loop : LoopDevices()) {
        if (loop.name != name) continue;
        *backing = {};
        backing->st_mode = loop.backingRdev != 0 ? S_IFBLK : S_IFREG;
        backing->st_dev = loop.backingDev;
        backing->st_ino = loop.backingIno;
        backing->st_rdev = loop.backingRdev;
        *offsetBytes = loop.offsetBytes;
        return true;
    }
    return false;
}

bool IsSwapFile(const struct stat& file) {
    for (const SwapRecord& s : ReadSwaps())
        if (s.file && s.devno == file.st_dev && s.ino == file.st_ino) return true;
    return false;
}

}  // namespace qv::dev
