#include "engine/device/mounttable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "engine/device/sysfs.h"

namespace qv::dev {

namespace {

// The first five fields of the mount table's line at *at, which then moves to the next line;
// how many there were.
size_t NextLine(const std::string& table, size_t* at, std::string_view (&field)[5]) {
    size_t eol = table.find('\n', *at);
    if (eol == std::string::npos) eol = table.size();
    const std::string_view line(table.data() + *at, eol - *at);
    *at = eol + 1;
    size_t pos = 0, n = 0;
    for (; n < 5 && pos < line.size(); ++n) {
        const size_t space = std::min(line.find(' ', pos), line.size());
        field[n] = line.substr(pos, space - pos);
        pos = space + 1;
    }
    return n;
}

// The mount table's lines, "id parent major:minor root mountpoint options ...", read here
// directly: the in-use checks ask it several times per command, and a library for it (with the
// two it loads, one of which reads the system's file systems when it starts) would cost a short
// command more memory and time than the table itself. The kernel writes a blank, a tab, a line
// end and a backslash in a mount point as an octal escape ("\040"); malformed lines are skipped.
std::vector<MountRecord> ParseMountInfo(const std::string& table) {
    std::vector<MountRecord> mounts;
    for (size_t at = 0; at < table.size();) {
        std::string_view field[5];
        if (NextLine(table, &at, field) < 5 || field[4].empty()) continue;
        char* end = nullptr;
        const std::string id(field[0]), parent(field[1]);
        MountRecord m;
        m.id = int(std::strtol(id.c_str(), &end, 10));
        if (id.empty() || *end != '\0') continue;
        m.parentId = int(std::strtol(parent.c_str(), &end, 10));
        if (parent.empty() || *end != '\0') continue;
        const std::string devno(field[2]);
        unsigned ma = 0, mi = 0;
        int used = 0;
        if (std::sscanf(devno.c_str(), "%u:%u%n", &ma, &mi, &used) != 2 || size_t(used) != devno.size())
            continue;
        m.devno = makedev(ma, mi);
        const std::string_view raw = field[4];
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\\' && i + 3 < raw.size() && raw[i + 1] >= '0' && raw[i + 1] <= '3' &&
                raw[i + 2] >= '0' && raw[i + 2] <= '7' && raw[i + 3] >= '0' && raw[i + 3] <= '7') {
                m.mountPoint += char((raw[i + 1] - '0') * 64 + (raw[i + 2] - '0') * 8 + (raw[i + 3] - '0'));
                i += 3;
            } else {
                m.mountPoint += raw[i];
            }
        }
        mounts.push_back(std::move(m));
    }
    return mounts;
}

}  // namespace

std::vector<MountRecord> ReadMounts() {
    return ParseMountInfo(ReadKernelFile(AT_FDCWD, "/proc/self/mountinfo", false));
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
    std::vector<dev_t> devs;
    for (const MountRecord& m : ReadMounts())
        if (m.devno != 0 && major(m.devno) != 0) devs.push_back(m.devno);
    // Active swap areas hold their device as firmly as a mount does.
    for (const SwapRecord& s : ReadSwaps())
        if (!s.file) devs.push_back(s.devno);
    return devs;
}

std::string MountPointOf(dev_t devno) {
    for (const MountRecord& m : ReadMounts())
        if (m.devno == devno) return m.mountPoint;
    return {};
}

dev_t RootDevice() {
    // The last mount on "/" in the mount table (the one on top), found without building the
    // records: every scan asks this for the letter C. "/" needs no escape.
    const std::string table = ReadKernelFile(AT_FDCWD, "/proc/self/mountinfo", false);
    dev_t d = 0;
    for (size_t at = 0; at < table.size();) {
        std::string_view field[5];
        if (NextLine(table, &at, field) == 5 && field[4] == "/") d = ParseDevno(std::string(field[2]));
    }
    return d;
}

}  // namespace qv::dev
