#include "engine/device/sysfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace qv::dev {

namespace fs = std::filesystem;

namespace {

// A file of the kernel's, relative to dir (AT_FDCWD: a whole path), with plain open and read: the
// scan reads a handful per partition of every drive it looks at, where an ifstream costs several
// times that. sysfs gives an attribute whole in one read (oneRead); a proc table comes in pieces
// and is read to its end.
std::string ReadKernelFile(int dir, const char* path, bool oneRead) {
    const int fd = openat(dir, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string s;
    char buf[16384];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        s.append(buf, size_t(n));
        if (oneRead && size_t(n) < sizeof buf) break;
    }
    close(fd);
    return s;
}

// A sysfs attribute without its line end.
std::string ReadAt(int dir, const char* path) {
    std::string s = ReadKernelFile(dir, path, true);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

std::string ReadTrimmed(const fs::path& p) {
    return ReadAt(AT_FDCWD, p.c_str());
}

dev_t ParseDevno(const std::string& s) {
    unsigned ma = 0, mi = 0;
    if (std::sscanf(s.c_str(), "%u:%u", &ma, &mi) != 2) return 0;
    return makedev(ma, mi);
}

}  // namespace

std::string BlockName(const std::string& devicePath) {
    struct stat st {};
    if (stat(devicePath.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return {};
    return BlockNameOf(st.st_rdev);
}

std::string BlockNameOf(dev_t devno) {
    std::error_code ec;
    const fs::path link = fs::read_symlink(
        "/sys/dev/block/" + std::to_string(major(devno)) + ":" + std::to_string(minor(devno)), ec);
    return ec ? std::string() : link.filename().string();
}

std::string BlockAttribute(const std::string& name, const std::string& attribute) {
    return ReadTrimmed(fs::path("/sys/class/block") / name / attribute);
}

std::vector<KernelPartition> KernelPartitions(const std::string& diskName) {
    std::vector<KernelPartition> parts;
    if (diskName.empty() || diskName.find('/') != std::string::npos) return parts;
    const std::string dirPath = "/sys/block/" + diskName;
    DIR* dir = opendir(dirPath.c_str());
    if (!dir) return parts;
    const int dfd = dirfd(dir);
    while (const dirent* e = readdir(dir)) {
        // A partition is a folder named after its disk ("loop0p1", "sda1") that holds a
        // "partition" attribute; the disk's other entries are attributes and other folders.
        const std::string name = e->d_name;
        if (name.rfind(diskName, 0) != 0 || name.size() == diskName.size()) continue;
        if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
        const std::string number = ReadAt(dfd, (name + "/partition").c_str());
        if (number.empty()) continue;
        KernelPartition p;
        p.number = std::atoi(number.c_str());
        p.startBytes = std::strtoull(ReadAt(dfd, (name + "/start").c_str()).c_str(), nullptr, 10) * 512;
        p.lengthBytes = std::strtoull(ReadAt(dfd, (name + "/size").c_str()).c_str(), nullptr, 10) * 512;
        p.devno = ParseDevno(ReadAt(dfd, (name + "/dev").c_str()));
        p.node = "/dev/" + name;
        parts.push_back(p);
    }
    closedir(dir);
    std::sort(parts.begin(), parts.end(), [](auto& a, auto& b) { return a.number < b.number; });
    return parts;
}

std::optional<KernelPartition> PartitionOfNode(const std::string& devicePath, std::string* diskName) {
    const std::string name = BlockName(devicePath);
    if (name.empty() || BlockAttribute(name, "partition").empty()) return std::nullopt;
    std::error_code ec;
    const fs::path real = fs::canonical(fs::path("/sys/class/block") / name, ec);
    if (ec) return std::nullopt;
    if (diskName) *diskName = real.parent_path().filename().string();
    for (const KernelPartition& p : KernelPartitions(real.parent_path().filename().string()))
        if (p.node == "/dev/" + name) return p;
    return std::nullopt;
}

std::vector<std::string> WholeDiskNodes() {
    std::vector<std::string> nodes;
    DIR* dir = opendir("/sys/block");
    if (!dir) return nodes;
    while (const dirent* e = readdir(dir)) {
        const std::string n = e->d_name;
        const bool loop = n.rfind("loop", 0) == 0;
        const bool disk = n.rfind("sd", 0) == 0 || n.rfind("nvme", 0) == 0 || n.rfind("mmcblk", 0) == 0 ||
                          n.rfind("vd", 0) == 0 || n.rfind("hd", 0) == 0 || n.rfind("xvd", 0) == 0;
        if (loop && BlockAttribute(n, "loop/backing_file").empty()) continue;
        if (!loop && !disk) continue;
        const std::string node = "/dev/" + n;
        struct stat st {};
        if (stat(node.c_str(), &st) != 0) continue;
        nodes.push_back(node);
    }
    closedir(dir);
    std::sort(nodes.begin(), nodes.end());
    return nodes;
}

const LibMount& Mnt() {
    static const LibMount mnt = [] {
        LibMount m;
        // Stays loaded for the life of the process.
        void* lib = dlopen("libmount.so.1", RTLD_NOW | RTLD_LOCAL);
        bool all = lib != nullptr;
        const auto get = [&](auto& fn, const char* name) { all = Resolve(lib, fn, name) && all; };
        get(m.new_table, "mnt_new_table");
        get(m.table_parse_file, "mnt_table_parse_file");
        get(m.new_iter, "mnt_new_iter");
        get(m.free_iter, "mnt_free_iter");
        get(m.table_next_fs, "mnt_table_next_fs");
        get(m.table_find_devno, "mnt_table_find_devno");
        get(m.unref_table, "mnt_unref_table");
        get(m.fs_get_devno, "mnt_fs_get_devno");
        get(m.fs_get_target, "mnt_fs_get_target");
        get(m.fs_get_id, "mnt_fs_get_id");
        get(m.fs_get_parent_id, "mnt_fs_get_parent_id");
        if (!all) {
            std::fprintf(stderr, "libmount.so.1 cannot be loaded: %s\n",
                         lib ? "a function is missing" : dlerror());
            std::abort();
        }
        return m;
    }();
    return mnt;
}

std::vector<dev_t> MountedDevices() {
    const LibMount& mnt = Mnt();
    std::vector<dev_t> devs;
    libmnt_table* tb = mnt.new_table();
    if (tb && mnt.table_parse_file(tb, "/proc/self/mountinfo") == 0) {
        libmnt_iter* it = mnt.new_iter(MNT_ITER_FORWARD);
        libmnt_fs* f = nullptr;
        while (mnt.table_next_fs(tb, it, &f) == 0) {
            const dev_t d = mnt.fs_get_devno(f);
            if (d != 0 && major(d) != 0) devs.push_back(d);
        }
        mnt.free_iter(it);
    }
    mnt.unref_table(tb);
    // Active swap areas hold their device as firmly as a mount does.
    std::ifstream swaps("/proc/swaps");
    std::string line;
    std::getline(swaps, line);
    while (std::getline(swaps, line)) {
        const std::string dev = line.substr(0, line.find_first_of(" \t"));
        struct stat st {};
        if (stat(dev.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) devs.push_back(st.st_rdev);
    }
    return devs;
}

std::string MountPointOf(dev_t devno) {
    const LibMount& mnt = Mnt();
    std::string target;
    libmnt_table* tb = mnt.new_table();
    if (tb && mnt.table_parse_file(tb, "/proc/self/mountinfo") == 0) {
        libmnt_fs* f = mnt.table_find_devno(tb, devno, MNT_ITER_FORWARD);
        if (f && mnt.fs_get_target(f)) target = mnt.fs_get_target(f);
    }
    mnt.unref_table(tb);
    return target;
}

dev_t RootDevice() {
    // The last mount on "/" in the mount table (the one on top). Read here directly: every scan
    // asks this for the letter C, and libmount's parse of the whole table costs ten times more
    // than finding one line. A line is "id parent major:minor root mountpoint ...", its mount
    // point escaped; "/" needs no escape.
    const std::string table = ReadKernelFile(AT_FDCWD, "/proc/self/mountinfo", false);
    dev_t d = 0;
    size_t at = 0;
    while (at < table.size()) {
        size_t eol = table.find('\n', at);
        if (eol == std::string::npos) eol = table.size();
        const std::string_view line(table.data() + at, eol - at);
        at = eol + 1;
        std::string_view field[5];
        size_t pos = 0, n = 0;
        for (; n < 5 && pos <= line.size(); ++n) {
            const size_t space = std::min(line.find(' ', pos), line.size());
            field[n] = line.substr(pos, space - pos);
            pos = space + 1;
        }
        if (n == 5 && field[4] == "/") d = ParseDevno(std::string(field[2]));
    }
    return d;
}

}  // namespace qv::dev
