#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/device/device.h"
#include "engine/device/error.h"
#include "engine/device/letters.h"
#include "engine/device/sysfs.h"

namespace qv::dev {

namespace {

uint32_t Le(const uint8_t* p, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

bool StatvfsSpace(const std::string& dir, uint64_t* total, uint64_t* freeBytes) {
    struct statvfs s {};
    if (statvfs(dir.c_str(), &s) != 0) {
        SetLastError(errno);
        return false;
    }
    *total = uint64_t(s.f_blocks) * s.f_frsize;
    *freeBytes = uint64_t(s.f_bfree) * s.f_frsize;
    return true;
}

// Counts the free clusters of an unmounted FAT32 volume from its first FAT.
bool Fat32Space(Volume& v, uint64_t* total, uint64_t* freeBytes) {
    uint8_t bs[512];
    size_t got = 0;
    if (!v.ReadAt(0, bs, sizeof bs, &got)) return false;
    const uint32_t bps = Le(bs + 0x0B, 2), spc = bs[0x0D], reserved = Le(bs + 0x0E, 2), fats = bs[0x10];
    const uint32_t fatSize = Le(bs + 0x24, 4), totalSectors = Le(bs + 0x20, 4);
    const bool sane = bs[510] == 0x55 && bs[511] == 0xAA && std::memcmp(bs + 0x52, "FAT32   ", 8) == 0 &&
                      bps >= 512 && bps <= 4096 && (bps & (bps - 1)) == 0 && spc != 0 &&
                      (spc & (spc - 1)) == 0 && fats != 0 && fatSize != 0 && Le(bs + 0x16, 2) == 0;
    const uint64_t firstData = uint64_t(reserved) + uint64_t(fats) * fatSize;
    if (!sane || firstData >= totalSectors || uint64_t(totalSectors) * bps > v.LengthBytes()) {
        SetLastError(EUNATCH);  // not a FAT32 volume we can measure
        return false;
    }
    const uint64_t clusters = (totalSectors - firstData) / spc;
    const uint64_t entries = std::min<uint64_t>(clusters + 2, uint64_t(fatSize) * bps / 4);
    uint64_t freeClusters = 0;
    std::vector<uint8_t> buf(1 << 20);
    for (uint64_t e = 0; e < entries;) {
        const uint64_t n = std::min<uint64_t>(entries - e, buf.size() / 4);
        if (!v.ReadAt(uint64_t(reserved) * bps + e * 4, buf.data(), n * 4, &got)) return false;
        for (uint64_t i = 0; i < n; ++i)
            if (e + i >= 2 && (Le(buf.data() + 4 * i, 4) & 0x0FFFFFFF) == 0) ++freeClusters;
        e += n;
    }
    *total = clusters * spc * bps;
    *freeBytes = freeClusters * spc * bps;
    return true;
}

}  // namespace

bool GetDiskFreeSpace(const std::string& root, uint64_t* totalBytes, uint64_t* freeBytes) {
    *totalBytes = 0;
    *freeBytes = 0;
    const char letter = LetterOfPath(root);
    if (letter == 0) return StatvfsSpace(root, totalBytes, freeBytes);
    const auto entry = LetterTable::Instance().Lookup(letter);
    if (!entry) {
        SetLastError(ENOENT);
        return false;
    }
    if (!entry->node.empty()) {
        struct stat st {};
        if (stat(entry->node.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
            const std::string mountPoint = MountPointOf(st.st_rdev);
            if (!mountPoint.empty()) return StatvfsSpace(mountPoint, totalBytes, freeBytes);
        }
    }
    OpenOptions o;
    o.readOnly = true;
    auto v = OpenVolumeDevice(std::string("\\\\.\\") + letter + ":", o);
    if (!v) return false;
    return Fat32Space(*v, totalBytes, freeBytes);
}

}  // namespace qv::dev
