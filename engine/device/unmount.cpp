#include "engine/device/unmount.h"

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "engine/device/error.h"
#include "engine/device/mounttable.h"
#include "engine/device/procwalk.h"
#include "engine/device/rawio.h"
#include "engine/device/sysfs.h"
#include "engine/device/udisks.h"
#include "engine/text/tr.h"

namespace qv::dev {

namespace {

// Folders the running system lives in: a volume mounted on one of them, or anywhere below the
// ones marked, is the system's own.
struct SystemFolder {
    const char* path;
    bool below;  // everything mounted below it is the system's too
};
const SystemFolder kSystemFolders[] = {
    {"/boot", true},  {"/efi", true},  {"/usr", true},  {"/var", true},     {"/etc", true},
    {"/home", false}, {"/opt", false}, {"/srv", false}, {"/root", false},   {"/tmp", false},
    {"/nix", true},   {"/gnu", true},  {"/snap", true}, {"/sysroot", true},
};

bool Contains(const std::vector<dev_t>& v, dev_t d) {
    return std::find(v.begin(), v.end(), d) != v.end();
}

struct BlockStat {
    struct stat st {};
    explicit BlockStat(dev_t devno) {
        st.st_mode = S_IFBLK;
        st.st_rdev = devno;
    }
};

// "process 812 (bash), process 990 (sleep)"; at most a few, then how many more.
std::string ProcessList(const std::vector<ProcessUse>& users) {
    std::vector<std::string> parts;
    for (size_t i = 0; i < users.size() && i < 5; ++i)
        parts.push_back(Format(Tr("process %1 (%2)"), users[i].pid, users[i].comm));
    if (users.size() > 5) parts.push_back(Format(Tr("%1 more"), int(users.size() - 5)));
    return Join(parts, ", ");
}

// Who keeps the file system on devno busy: processes, and loop devices reading from a file on it.
std::string UsersOf(const std::string& node, dev_t devno) {
    std::vector<std::string> users;
    const std::vector<ProcessUse> processes = ProcessesUsing(devno);
    if (!processes.empty()) users.push_back(ProcessList(processes));
    for (const LoopDevice& loop : LoopDevices())
        if (loop.backingRdev == 0 && loop.backingDev == devno)
            users.push_back(Format(Tr("loop device /dev/%1, which reads %2"), loop.name, loop.backing));
    if (users.empty()) return {};
    return Format(Tr("%1 is in use by %2"), node, Join(users, ", "));
}

// A mount to let go, with its depth in the mount tree: children go before their parents.
struct PendingMount {
    MountRecord mount;
    int depth = 0;
    size_t order = 0;  // position in mountinfo: of two mounts on one folder, the later is on top
};

std::vector<PendingMount> MountsToRelease(const std::vector<MountRecord>& mounts,
                                          const std::vector<dev_t>& devnos) {
    std::map<int, const MountRecord*> byId;
    for (const MountRecord& m : mounts) byId[m.id] = &m;
    std::vector<PendingMount> pending;
    for (size_t i = 0; i < mounts.size(); ++i) {
        if (!Contains(devnos, mounts[i].devno)) continue;
        int depth = 0;
        std::set<int> seen;
        for (auto it = byId.find(mounts[i].parentId); it != byId.end() && seen.insert(it->first).second;
             it = byId.find(it->second->parentId))
            ++depth;
        pending.push_back({mounts[i], depth, i});
    }
    std::sort(pending.begin(), pending.end(), [](const PendingMount& a, const PendingMount& b) {
        return a.depth != b.depth ? a.depth > b.depth : a.order > b.order;
    });
    return pending;
}

std::vector<std::string> MountPointsOf(dev_t devno, const std::vector<MountRecord>& mounts) {
    std::vector<std::string> points;
    for (const MountRecord& m : mounts)
        if (m.devno == devno) points.push_back(m.mountPoint);
    return points;
}

}  // namespace

bool IsSystemMountPoint(const std::string& mountPoint) {
    if (mountPoint == "/") return true;
    for (const SystemFolder& f : kSystemFolders) {
        const std::string folder = f.path;
        if (mountPoint == folder) return true;
        if (f.below && mountPoint.size() > folder.size() &&
            mountPoint.compare(0, folder.size(), folder) == 0 && mountPoint[folder.size()] == '/')
            return true;
    }
    return false;
}

std::string SystemUseOf(dev_t devno, const std::vector<MountRecord>& mounts,
                        const std::vector<SwapRecord>& swaps, const std::vector<dev_t>& driveVolumes) {
    for (const MountRecord& m : mounts)
        if (m.devno == devno && m.mountPoint == "/") return Tr("it holds the root file system");
    for (const MountRecord& m : mounts)
        if (m.devno == devno && IsSystemMountPoint(m.mountPoint))
            return Format(Tr("it is mounted on %1, which the running system uses"), m.mountPoint);
    for (const SwapRecord& s : swaps)
        if (s.devno == devno) return s.file ? Tr("it holds a swap file in use") : Tr("it is used as swap");
    // A mount inside one of its mounts (anywhere below, or stacked on the same folder) that is not one
    // of the drive's own volumes: unmounting would pull the ground from under it, and umount2 on
    // the shared folder would even take the wrong one.
    std::set<int> own;
    for (const MountRecord& m : mounts)
        if (m.devno == devno) own.insert(m.id);
    std::set<int> inside = own;
    for (bool grew = true; grew;) {
        grew = false;
        for (const MountRecord& m : mounts) {
            if (inside.count(m.id) || !inside.count(m.parentId)) continue;
            if (m.devno != devno && !Contains(driveVolumes, m.devno))
                return Format(Tr("%1 is mounted inside it"), m.mountPoint);
            inside.insert(m.id);
            grew = true;
        }
    }
    return {};
}

std::vector<MountedVolume> MountedVolumesOn(const std::string& drivePath, uint64_t startBytes,
                                            uint64_t lengthBytes) {
    struct Candidate {
        std::string node;
        dev_t devno;
    };
    std::vector<Candidate> candidates;
    const auto add = [&](const std::string& node, dev_t devno) {
        if (devno == 0) return;
        for (const Candidate& c : candidates)
            if (c.devno == devno) return;
        candidates.push_back({node, devno});
    };
    const auto addLoop = [&](const LoopDevice& loop) {
        add("/dev/" + loop.name, DevnoOfBlockName(loop.name));
        for (const KernelPartition& p : KernelPartitions(loop.name)) add(p.node, p.devno);
    };
    const std::vector<LoopDevice> loops = LoopDevices();
    const auto addLoopsOver = [&](const struct stat& backing, uint64_t start, uint64_t length,
                                  const std::string& except) {
        for (const LoopDevice& loop : loops)
            if (loop.name != except && LoopCovers(loop, backing, start, length)) addLoop(loop);
    };

    struct stat st {};
    if (stat(drivePath.c_str(), &st) != 0) return {};
    if (S_ISREG(st.st_mode)) {
        addLoopsOver(st, startBytes, lengthBytes, {});
    } else if (S_ISBLK(st.st_mode)) {
        std::string disk = BlockNameOf(st.st_rdev);
        if (disk.empty()) return {};
        // A partition node stands for its own extent of its disk.
        std::string diskName;
        if (const auto part = PartitionOfNode(drivePath, &diskName)) {
            const uint64_t skip = std::min(startBytes, part->lengthBytes);
            lengthBytes = std::min(lengthBytes, part->lengthBytes - skip);
            startBytes = part->startBytes + skip;
            disk = diskName;
        }
        const dev_t diskDevno = DevnoOfBlockName(disk);
        const uint64_t endBytes =
            lengthBytes > UINT64_MAX - startBytes ? UINT64_MAX : startBytes + lengthBytes;
        add("/dev/" + disk, diskDevno);
        for (const KernelPartition& p : KernelPartitions(disk)) {
            if (p.startBytes >= endBytes || p.startBytes + p.lengthBytes <= startBytes) continue;
            add(p.node, p.devno);
            addLoopsOver(BlockStat(p.devno).st, 0, UINT64_MAX, {});
        }
        addLoopsOver(BlockStat(diskDevno).st, startBytes, lengthBytes, {});
        // A loop device: other loop devices over the same bytes of its file.
        struct stat backing {};
        uint64_t offset = 0;
        if (BackingOfLoop(disk, &backing, &offset))
            addLoopsOver(backing, offset + startBytes, lengthBytes, disk);
    } else {
        return {};
    }

    // An image file no loop device reads from has nothing mounted: the mount table (and the
    // libraries that read it) stay out of such a command.
    if (candidates.empty()) return {};
    const std::vector<MountRecord> mounts = ReadMounts();
    const std::vector<SwapRecord> swaps = ReadSwaps();
    std::vector<dev_t> all;
    for (const Candidate& c : candidates) all.push_back(c.devno);
    std::vector<MountedVolume> volumes;
    for (const Candidate& c : candidates) {
        MountedVolume v;
        v.node = c.node;
        v.devno = c.devno;
        v.mountPoints = MountPointsOf(c.devno, mounts);
        v.swap = std::any_of(swaps.begin(), swaps.end(),
                             [&](const SwapRecord& s) { return !s.file && s.devno == c.devno; });
        if (v.mountPoints.empty() && !v.swap) continue;
        v.systemUse = SystemUseOf(c.devno, mounts, swaps, all);
        volumes.push_back(v);
    }
    std::sort(volumes.begin(), volumes.end(),
              [](const MountedVolume& a, const MountedVolume& b) { return a.node < b.node; });
    return volumes;
}

std::string DescribeMounts(const std::vector<MountedVolume>& volumes) {
    std::vector<std::string> parts;
    for (const MountedVolume& v : volumes) {
        std::vector<std::string> where = v.mountPoints;
        if (v.swap) where.push_back(Tr("swap"));
        parts.push_back(Format(Tr("%1 on %2"), v.node, Join(where, ", ")));
    }
    return Join(parts, ", ");
}

UnmountResult UnmountVolumes(const std::vector<MountedVolume>& volumes, const UnmountOptions& options) {
    UnmountResult result;
    // The state now, not when the question was asked.
    std::vector<MountRecord> mounts = ReadMounts();
    const std::vector<SwapRecord> swaps = ReadSwaps();
    std::vector<dev_t> devnos;
    for (const MountedVolume& v : volumes) devnos.push_back(v.devno);
    for (const MountedVolume& v : volumes) {
        std::string why = v.systemUse;
        if (why.empty()) why = SystemUseOf(v.devno, mounts, swaps, devnos);
        if (!why.empty()) {
            result.failure = Format(Tr("%1 cannot be unmounted: %2."), v.node, why);
            return result;
        }
    }
    // Anything a process still uses stays mounted, and nothing is unmounted at all.
    std::vector<std::string> busy;
    for (const MountedVolume& v : volumes) {
        if (MountPointsOf(v.devno, mounts).empty()) continue;
        const std::string users = UsersOf(v.node, v.devno);
        if (!users.empty()) busy.push_back(users);
    }
    if (!busy.empty()) {
        result.failure = Format(Tr("%1. Nothing was unmounted."), Join(busy, "; "));
        return result;
    }

    const auto nodeOf = [&](dev_t devno) {
        for (const MountedVolume& v : volumes)
            if (v.devno == devno) return v.node;
        return std::string();
    };
    const auto fail = [&](const std::string& node, const std::string& where, const std::string& why) {
        result.failure = Format(Tr("Could not unmount %1 from %2: %3."), node, where, why);
        if (!result.unmounted.empty()) {
            result.failure += ' ';
            result.failure += Format(Tr("Already unmounted: %1."), Join(result.unmounted, ", "));
        }
    };

    std::unique_ptr<UdisksClient> bus;
    if (options.useUdisks) {
        bus = std::make_unique<UdisksClient>();
        if (!bus->Runs()) bus.reset();
    }
    std::set<dev_t> udisksUnknown;
    // One mount at a time, the deepest first, reading the mounts afresh after each.
    for (size_t guard = 0; guard < 64; ++guard) {
        const std::vector<PendingMount> pending = MountsToRelease(mounts, devnos);
        if (pending.empty()) {
            result.ok = true;
            return result;
        }
        const MountRecord& m = pending.front().mount;
        const std::string node = nodeOf(m.devno);
        std::string why;
        bool done = false;
        if (bus && !udisksUnknown.count(m.devno)) {
            const Result<bool> asked = bus->Unmount(m.devno);
            if (!asked)
                why = asked.error().Message();
            else if (*asked)
                done = true;
            else
                udisksUnknown.insert(m.devno);
        }
        if (!done && why.empty()) {
            // Neither forced nor detached lazily: a busy volume stays mounted and says so.
            if (umount2(m.mountPoint.c_str(), UMOUNT_NOFOLLOW) == 0)
                done = true;
            else
                why = SystemErrorText(errno);
        }
        if (!done) {
            const std::string users = UsersOf(node, m.devno);
            fail(node, m.mountPoint, users.empty() ? why : why + "; " + users);
            return result;
        }
        // udisks2 lets go of the volume's latest mount, which need not be this folder: say what went.
        const std::vector<MountRecord> now = ReadMounts();
        for (const MountRecord& before : mounts) {
            if (!Contains(devnos, before.devno)) continue;
            const bool stays =
                std::any_of(now.begin(), now.end(), [&](const MountRecord& a) { return a.id == before.id; });
            if (!stays)
                result.unmounted.push_back(Format(Tr("%1 from %2"), nodeOf(before.devno), before.mountPoint));
        }
        mounts = now;
    }
    fail(nodeOf(devnos.front()), "", Tr("it is mounted again as often as it is unmounted"));
    return result;
}

}  // namespace qv::dev
