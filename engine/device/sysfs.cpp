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

// A sysfs attribute without its line end.
std::string ReadAt(int dir, const char* path) {
    std::string s = ReadKernelFile(dir, path, true);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

std::string ReadTrimmed(const fs::path& p) {
    return ReadAt(AT_FDCWD, p.c_str());
}

}  // namespace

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

dev_t ParseDevno(const std::string& s) {
    unsigned ma = 0, mi = 0;
    if (std::sscanf(s.c_str(), "%u:%u", &ma, &mi) != 2) return 0;
    return makedev(ma, mi);
}

dev_t DevnoOfBlockName(const std::string& name) {
    return ParseDevno(BlockAttribute(name, "dev"));
}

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
    // Joined as text: the in-use checks and the scan read a few attributes of every block device,
    // and a filesystem::path per read cost more than the read. A name or attribute that begins
    // with "/" replaces what comes before it, as the path would have it.
    if (name.empty() || attribute.empty() || name[0] == '/' || attribute[0] == '/')
        return ReadTrimmed(fs::path("/sys/class/block") / name / attribute);
    const std::string path = "/sys/class/block/" + name + "/" + attribute;
    return ReadAt(AT_FDCWD, path.c_str());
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

}  // namespace qv::dev
