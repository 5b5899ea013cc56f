#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/device/device.h"
#include "engine/device/error.h"
#include "engine/device/mounttable.h"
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

// How an unmounted FAT32 volume's space is found, and the figures when found.
enum class FatSpace { Done, Failed, MustCount };

// The FSInfo sector's free cluster count, when the sector carries its three signatures and a
// count that is known and no larger than the volume's cluster count; otherwise none.
bool FsInfoFreeClusters(Volume& v, uint32_t fsInfoSector, uint32_t bytesPerSector, uint32_t reservedSectors,
                        uint64_t clusters, uint64_t* freeClusters) {
    // Sector 0 is the boot sector and the FSInfo lies in the reserved area before the first FAT.
    if (fsInfoSector == 0 || fsInfoSector >= reservedSectors) return false;
    std::vector<uint8_t> s(bytesPerSector);
    size_t got = 0;
    if (!v.ReadAt(uint64_t(fsInfoSector) * bytesPerSector, s.data(), s.size(), &got) || got != s.size())
        return false;
    if (Le(&s[0], 4) != 0x41615252 || Le(&s[484], 4) != 0x61417272 || Le(&s[508], 4) != 0xAA550000)
        return false;
    const uint32_t count = Le(&s[488], 4);
    // 0xFFFFFFFF: the writer left the count to readers (as a new volume of ours does).
    if (count == 0xFFFFFFFF || count > clusters) return false;
    *freeClusters = count;
    return true;
}

// The space of an unmounted FAT32 volume: from its FSInfo where that holds a valid count, else, when
// allowed, by counting the free entries of its first FAT.
FatSpace Fat32Space(Volume& v, uint64_t* total, uint64_t* freeBytes, bool mayCount,
                    const std::atomic<bool>* cancel) {
    uint8_t bs[512];
    size_t got = 0;
    if (!v.ReadAt(0, bs, sizeof bs, &got)) return FatSpace::Failed;
    const uint32_t bps = Le(bs + 0x0B, 2), spc = bs[0x0D], reserved = Le(bs + 0x0E, 2), fats = bs[0x10];
    const uint32_t fatSize = Le(bs + 0x24, 4), totalSectors = Le(bs + 0x20, 4);
    const bool sane = bs[510] == 0x55 && bs[511] == 0xAA && std::memcmp(bs + 0x52, "FAT32   ", 8) == 0 &&
                      bps >= 512 && bps <= 4096 && (bps & (bps - 1)) == 0 && spc != 0 &&
                      (spc & (spc - 1)) == 0 && fats != 0 && fatSize != 0 && Le(bs + 0x16, 2) == 0;
    const uint64_t firstData = uint64_t(reserved) + uint64_t(fats) * fatSize;
    if (!sane || firstData >= totalSectors || uint64_t(totalSectors) * bps > v.LengthBytes()) {
        SetLastError(EUNATCH);  // not a FAT32 volume we can measure
        return FatSpace::Failed;
    }
    const uint64_t clusters = (totalSectors - firstData) / spc;
    uint64_t freeClusters = 0;
    if (!FsInfoFreeClusters(v, Le(bs + 0x30, 2), bps, reserved, clusters, &freeClusters)) {
        if (!mayCount) return FatSpace::MustCount;
        const uint64_t entries = std::min<uint64_t>(clusters + 2, uint64_t(fatSize) * bps / 4);
        std::vector<uint8_t> buf(1 << 20);
        for (uint64_t e = 0; e < entries;) {
            if (cancel && cancel->load()) {
                SetLastError(ECANCELED);
                return FatSpace::Failed;
            }
            const uint64_t n = std::min<uint64_t>(entries - e, buf.size() / 4);
            if (!v.ReadAt(uint64_t(reserved) * bps + e * 4, buf.data(), n * 4, &got)) return FatSpace::Failed;
            for (uint64_t i = 0; i < n; ++i)
                if (e + i >= 2 && (Le(buf.data() + 4 * i, 4) & 0x0FFFFFFF) == 0) ++freeClusters;
            e += n;
        }
    }
    *total = clusters * spc * bps;
    *freeBytes = freeClusters * spc * bps;
    return FatSpace::Done;
}

FatSpace MeasureSpace(const VolumeLocation& where, uint64_t* totalBytes, uint64_t* freeBytes, bool mayCount,
                      const std::atomic<bool>* cancel) {
    *totalBytes = 0;
    *freeBytes = 0;
    if (!where.node.empty()) {
        struct stat st {};
        if (stat(where.node.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
            const std::string mountPoint = MountPointOf(st.st_rdev);
            if (!mountPoint.empty())
                return StatvfsSpace(mountPoint, totalBytes, freeBytes) ? FatSpace::Done : FatSpace::Failed;
        }
    }
    OpenOptions o;
    o.readOnly = true;
    auto v = OpenVolumeAt(where, o);
    if (!v) return FatSpace::Failed;
    uint64_t total = 0, freeCount = 0;
    const FatSpace r = Fat32Space(*v, &total, &freeCount, mayCount, cancel);
    if (r == FatSpace::Done) {
        *totalBytes = total;
        *freeBytes = freeCount;
    }
    return r;
}

}  // namespace

bool GetDiskFreeSpace(const VolumeLocation& volume, uint64_t* totalBytes, uint64_t* freeBytes,
                      const std::atomic<bool>* cancel) {
    return MeasureSpace(volume, totalBytes, freeBytes, true, cancel) == FatSpace::Done;
}

bool GetDiskFreeSpace(const std::string& mountPoint, uint64_t* totalBytes, uint64_t* freeBytes) {
    *totalBytes = 0;
    *freeBytes = 0;
    return StatvfsSpace(mountPoint, totalBytes, freeBytes);
}

QuickSpace GetDiskFreeSpaceQuick(const VolumeLocation& volume, uint64_t* totalBytes, uint64_t* freeBytes) {
    switch (MeasureSpace(volume, totalBytes, freeBytes, false, nullptr)) {
        case FatSpace::Done:
            return QuickSpace::Done;
        case FatSpace::MustCount:
            return QuickSpace::MustCount;
        case FatSpace::Failed:
            break;
    }
    return QuickSpace::Failed;
}

}  // namespace qv::dev
