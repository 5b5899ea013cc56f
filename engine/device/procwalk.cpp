#include "engine/device/procwalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>

namespace qv::dev {

namespace {

// Whether one of the process's open descriptors (dir: its /proc folder) leads to a file that
// matches; the link leads to the open file itself, whatever node or path opened it.
bool AnyOpenFile(const std::string& dir, const std::function<bool(const struct stat&)>& matches) {
    DIR* fds = opendir((dir + "/fd").c_str());
    if (!fds) return false;  // gone meanwhile, or not ours to look at
    bool found = false;
    while (const dirent* f = readdir(fds)) {
        if (f->d_name[0] == '.') continue;
        struct stat st {};
        if (fstatat(dirfd(fds), f->d_name, &st, 0) == 0 && matches(st)) {
            found = true;
            break;
        }
    }
    closedir(fds);
    return found;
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

// Every process for which uses(its /proc folder) holds, sorted by pid.
std::vector<ProcessUse> ProcessesWhere(const std::function<bool(const std::string&)>& uses) {
    std::vector<ProcessUse> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (const dirent* p = readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(p->d_name[0]))) continue;
        const std::string dir = std::string("/proc/") + p->d_name;
        if (uses(dir)) found.push_back({std::atoi(p->d_name), ReadFirstLine(dir + "/comm")});
    }
    closedir(proc);
    std::sort(found.begin(), found.end(),
              [](const ProcessUse& a, const ProcessUse& b) { return a.pid < b.pid; });
    return found;
}

}  // namespace

std::string ReadFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

std::vector<ProcessUse> ProcessesWithOpen(dev_t devno) {
    return ProcessesWhere([devno](const std::string& dir) {
        return AnyOpenFile(
            dir, [devno](const struct stat& st) { return S_ISBLK(st.st_mode) && st.st_rdev == devno; });
    });
}

std::vector<ProcessUse> ProcessesUsing(dev_t devno) {
    return ProcessesWhere([devno](const std::string& dir) {
        return StatOnDevice(dir + "/cwd", devno) || StatOnDevice(dir + "/root", devno) ||
               StatOnDevice(dir + "/exe", devno) ||
               AnyOpenFile(dir, [devno](const struct stat& st) { return st.st_dev == devno; }) ||
               MapsOnDevice(dir + "/maps", devno);
    });
}

}  // namespace qv::dev
