#include "engine/device/unmount.h"

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <systemd/sd-bus.h>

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
#include "engine/device/sysfs.h"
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

dev_t DevnoOfName(const std::string& name) {
    unsigned ma = 0, mi = 0;
    if (std::sscanf(BlockAttribute(name, "dev").c_str(), "%u:%u", &ma, &mi) != 2) return 0;
    return makedev(ma, mi);
}

struct BlockStat {
    struct stat st {};
    explicit BlockStat(dev_t devno) {
        st.st_mode = S_IFBLK;
        st.st_rdev = devno;
    }
};

std::string JoinClauses(const std::vector<std::string>& parts, const char* separator = ", ") {
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : separator) + p;
    return out;
}

// "process 812 (bash), process 990 (sleep)"; at most a few, then how many more.
std::string ProcessList(const std::vector<ProcessUse>& users) {
    std::vector<std::string> parts;
    for (size_t i = 0; i < users.size() && i < 5; ++i)
        parts.push_back(Format(Tr("process %1 (%2)"), users[i].pid, users[i].comm));
    if (users.size() > 5) parts.push_back(Format(Tr("%1 more"), int(users.size() - 5)));
    return JoinClauses(parts);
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
    return Format(Tr("%1 is in use by %2"), node, JoinClauses(users));
}

std::string ReadFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    return s;
}

bool StatOnDevice(const std::string& path, dev_t devno) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && st.st_dev == devno;
}

bool MapsOnDevice(const std::string& mapsPath, dev_t devno) {
    std::ifstream maps(mapsPath);
    std::string line;
    while (std::getline(maps, line)) {
        // address perms offset major:minor inode path
        unsigned ma = 0, mi = 0;
        unsigned long long inode = 0;
        if (std::sscanf(line.c_str(), "%*s %*s %*s %x:%x %llu", &ma, &mi, &inode) == 3 && inode != 0 &&
            makedev(ma, mi) == devno)
            return true;
    }
    return false;
}

// --- udisks2 on the system bus --------------------------------------------------------------

constexpr const char* kUdisksName = "org.freedesktop.UDisks2";
// Unmounting writes back what the file system still holds; a slow stick may take a while.
constexpr uint64_t kUnmountTimeoutUsec = 300ull * 1000 * 1000;

// udisks2 names a block device's object after its kernel name, with every byte that is not a
// letter or digit written as _XX.
std::string UdisksObjectPath(const std::string& kernelName) {
    std::string path = "/org/freedesktop/UDisks2/block_devices/";
    for (unsigned char c : kernelName) {
        if (std::isalnum(c)) {
            path += char(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "_%02x", c);
            path += buf;
        }
    }
    return path;
}

// sd-bus, from libsystemd loaded the first time a volume is unmounted. Linked, that library and
// the seven it needs would load with every start of every command, a few milliseconds each time,
// for the one path that talks to udisks2. Without the library no bus is reached, as when the
// system bus is down: volumes are then unmounted directly.
struct SdBus {
    decltype(&sd_bus_open_system) open_system = nullptr;
    decltype(&sd_bus_flush_close_unref) flush_close_unref = nullptr;
    decltype(&sd_bus_call_method) call_method = nullptr;
    decltype(&sd_bus_message_read) message_read = nullptr;
    decltype(&sd_bus_message_unref) message_unref = nullptr;
    decltype(&sd_bus_error_free) error_free = nullptr;
    decltype(&sd_bus_get_property_trivial) get_property_trivial = nullptr;
    decltype(&sd_bus_message_new_method_call) message_new_method_call = nullptr;
    decltype(&sd_bus_message_append) message_append = nullptr;
    decltype(&sd_bus_call) call = nullptr;
    decltype(&sd_bus_error_has_name) error_has_name = nullptr;
    bool loaded = false;
};

const SdBus& Sd() {
    static const SdBus sd = [] {
        SdBus s;
        // Stays loaded for the life of the process.
        void* lib = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return s;
        bool all = true;
        const auto get = [&](auto& fn, const char* name) { all = Resolve(lib, fn, name) && all; };
        get(s.open_system, "sd_bus_open_system");
        get(s.flush_close_unref, "sd_bus_flush_close_unref");
        get(s.call_method, "sd_bus_call_method");
        get(s.message_read, "sd_bus_message_read");
        get(s.message_unref, "sd_bus_message_unref");
        get(s.error_free, "sd_bus_error_free");
        get(s.get_property_trivial, "sd_bus_get_property_trivial");
        get(s.message_new_method_call, "sd_bus_message_new_method_call");
        get(s.message_append, "sd_bus_message_append");
        get(s.call, "sd_bus_call");
        get(s.error_has_name, "sd_bus_error_has_name");
        s.loaded = all;
        return s;
    }();
    return sd;
}

class SystemBus {
  public:
    SystemBus() : m_sd(Sd()) {
        if (!m_sd.loaded || m_sd.open_system(&m_bus) < 0) m_bus = nullptr;
    }
    ~SystemBus() {
        if (m_bus) m_sd.flush_close_unref(m_bus);
    }
    SystemBus(const SystemBus&) = delete;
    SystemBus& operator=(const SystemBus&) = delete;

    bool HasOwner(const char* name) {
        if (!m_bus) return false;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int has = 0;
        if (m_sd.call_method(m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", &error, &reply, "s", name) >= 0)
            m_sd.message_read(reply, "b", &has);
        m_sd.message_unref(reply);
        m_sd.error_free(&error);
        return has != 0;
    }

    enum class Outcome { Done, Unknown, Failed };

    // Asks udisks2 to unmount the file system on devno once (its most recent mount). Unknown: the
    // service has no object for the device, or not this device under its name.
    Outcome Unmount(dev_t devno, std::string* why) {
        const std::string name = BlockNameOf(devno);
        if (!m_bus || name.empty()) return Outcome::Unknown;
        const std::string path = UdisksObjectPath(name);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        uint64_t number = 0;
        // The object must stand for this very device: its number decides, not its name.
        const int r =
            m_sd.get_property_trivial(m_bus, kUdisksName, path.c_str(), "org.freedesktop.UDisks2.Block",
                                      "DeviceNumber", &error, 't', &number);
        m_sd.error_free(&error);
        if (r < 0 || dev_t(number) != devno) return Outcome::Unknown;

        sd_bus_message* call = nullptr;
        sd_bus_message* reply = nullptr;
        Outcome outcome = Outcome::Failed;
        if (m_sd.message_new_method_call(m_bus, &call, kUdisksName, path.c_str(),
                                         "org.freedesktop.UDisks2.Filesystem", "Unmount") >= 0 &&
            // Never "force": a volume in use stays mounted. No password prompt from a tool.
            m_sd.message_append(call, "a{sv}", 1, "auth.no_user_interaction", "b", 1) >= 0) {
            if (m_sd.call(m_bus, call, kUnmountTimeoutUsec, &error, &reply) >= 0) {
                outcome = Outcome::Done;
            } else if (m_sd.error_has_name(&error, SD_BUS_ERROR_UNKNOWN_METHOD) ||
                       m_sd.error_has_name(&error, SD_BUS_ERROR_UNKNOWN_INTERFACE) ||
                       m_sd.error_has_name(&error, SD_BUS_ERROR_UNKNOWN_OBJECT)) {
                outcome = Outcome::Unknown;
            } else {
                *why = error.message ? error.message : (error.name ? error.name : "D-Bus error");
            }
        }
        m_sd.message_unref(reply);
        m_sd.message_unref(call);
        m_sd.error_free(&error);
        return outcome;
    }

  private:
    const SdBus& m_sd;
    sd_bus* m_bus = nullptr;
};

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

std::vector<MountRecord> ReadMounts() {
    std::vector<MountRecord> mounts;
    const LibMount& mnt = Mnt();
    libmnt_table* tb = mnt.new_table();
    if (tb && mnt.table_parse_file(tb, "/proc/self/mountinfo") == 0) {
        libmnt_iter* it = mnt.new_iter(MNT_ITER_FORWARD);
        libmnt_fs* f = nullptr;
        while (mnt.table_next_fs(tb, it, &f) == 0) {
            MountRecord m;
            m.id = mnt.fs_get_id(f);
            m.parentId = mnt.fs_get_parent_id(f);
            m.devno = mnt.fs_get_devno(f);
            if (mnt.fs_get_target(f)) m.mountPoint = mnt.fs_get_target(f);
            mounts.push_back(m);
        }
        mnt.free_iter(it);
    }
    mnt.unref_table(tb);
    return mounts;
}

std::vector<SwapRecord> ReadSwaps() {
    std::vector<SwapRecord> swaps;
    std::ifstream in("/proc/swaps");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        // The path is written with blanks and backslashes as octal escapes; the type follows.
        std::string raw = line.substr(0, line.find_first_of(" \t")), path;
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\\' && i + 3 < raw.size() &&
                std::isdigit(static_cast<unsigned char>(raw[i + 1]))) {
                path += char(std::stoi(raw.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                path += raw[i];
            }
        }
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) continue;
        if (S_ISBLK(st.st_mode))
            swaps.push_back({st.st_rdev, false});
        else
            swaps.push_back({st.st_dev, true});
    }
    return swaps;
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
        add("/dev/" + loop.name, DevnoOfName(loop.name));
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
        const dev_t diskDevno = DevnoOfName(disk);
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

std::vector<ProcessUse> ProcessesUsing(dev_t devno) {
    std::vector<ProcessUse> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (const dirent* p = readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(p->d_name[0]))) continue;
        const std::string dir = std::string("/proc/") + p->d_name;
        bool uses = StatOnDevice(dir + "/cwd", devno) || StatOnDevice(dir + "/root", devno) ||
                    StatOnDevice(dir + "/exe", devno);
        if (!uses) {
            if (DIR* fds = opendir((dir + "/fd").c_str())) {
                while (const dirent* f = readdir(fds)) {
                    if (f->d_name[0] == '.') continue;
                    struct stat st {};
                    // The link leads to the open file itself, wherever it was opened from.
                    if (fstatat(dirfd(fds), f->d_name, &st, 0) == 0 && st.st_dev == devno) {
                        uses = true;
                        break;
                    }
                }
                closedir(fds);
            }
        }
        if (!uses) uses = MapsOnDevice(dir + "/maps", devno);
        if (uses) found.push_back({std::atoi(p->d_name), ReadFirstLine(dir + "/comm")});
    }
    closedir(proc);
    std::sort(found.begin(), found.end(),
              [](const ProcessUse& a, const ProcessUse& b) { return a.pid < b.pid; });
    return found;
}

bool UdisksRuns() {
    SystemBus bus;
    return bus.HasOwner(kUdisksName);
}

std::string DescribeMounts(const std::vector<MountedVolume>& volumes) {
    std::vector<std::string> parts;
    for (const MountedVolume& v : volumes) {
        std::vector<std::string> where = v.mountPoints;
        if (v.swap) where.push_back(Tr("swap"));
        parts.push_back(Format(Tr("%1 on %2"), v.node, JoinClauses(where)));
    }
    return JoinClauses(parts);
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
        result.failure = Format(Tr("%1. Nothing was unmounted."), JoinClauses(busy, "; "));
        return result;
    }

    const auto nodeOf = [&](dev_t devno) {
        for (const MountedVolume& v : volumes)
            if (v.devno == devno) return v.node;
        return std::string();
    };
    const auto fail = [&](const std::string& node, const std::string& where, const std::string& why) {
        result.failure = Format(Tr("Could not unmount %1 from %2: %3."), node, where, why);
        if (!result.unmounted.empty())
            result.failure += " " + Format(Tr("Already unmounted: %1."), JoinClauses(result.unmounted));
    };

    std::unique_ptr<SystemBus> bus;
    if (options.useUdisks) {
        bus = std::make_unique<SystemBus>();
        if (!bus->HasOwner(kUdisksName)) bus.reset();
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
            switch (bus->Unmount(m.devno, &why)) {
                case SystemBus::Outcome::Done:
                    done = true;
                    break;
                case SystemBus::Outcome::Unknown:
                    udisksUnknown.insert(m.devno);
                    break;
                case SystemBus::Outcome::Failed:
                    break;
            }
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
