#include "engine/device/mounttable.h"

#include <fcntl.h>
#include <libmount/libmount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "engine/device/runtimelib.h"
#include "engine/device/sysfs.h"

namespace qv::dev {

namespace {

// libmount, loaded the first time the mount table is read. Linked, it and the two libraries it
// needs (libselinux, whose start-up reads the system's file systems, and libpcre2) would load
// with every start of every command, a millisecond of each scan, which needs no mount table.
// A machine without libmount (the package depends on it) ends the process here with a message:
// nothing can be written without knowing what is mounted.
struct LibMount {
    decltype(&mnt_new_table) new_table = nullptr;
    decltype(&mnt_table_parse_file) table_parse_file = nullptr;
    decltype(&mnt_new_iter) new_iter = nullptr;
    decltype(&mnt_free_iter) free_iter = nullptr;
    decltype(&mnt_table_next_fs) table_next_fs = nullptr;
    decltype(&mnt_table_find_devno) table_find_devno = nullptr;
    decltype(&mnt_unref_table) unref_table = nullptr;
    decltype(&mnt_fs_get_devno) fs_get_devno = nullptr;
    decltype(&mnt_fs_get_target) fs_get_target = nullptr;
    decltype(&mnt_fs_get_id) fs_get_id = nullptr;
    decltype(&mnt_fs_get_parent_id) fs_get_parent_id = nullptr;
};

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

}  // namespace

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
            swaps.push_back({st.st_dev, true, st.st_ino});
    }
    return swaps;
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
    for (const SwapRecord& s : ReadSwaps())
        if (!s.file) devs.push_back(s.devno);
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
