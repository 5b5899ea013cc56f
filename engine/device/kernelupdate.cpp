#include "engine/device/kernelupdate.h"

#include <linux/blkpg.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>

#include "engine/device/error.h"
#include "engine/device/mbr.h"
#include "engine/device/rawio.h"
#include "engine/text/tr.h"

namespace qv::dev {

namespace {

std::string KernelKeepsOldText(const std::string& drive, const std::string& failures) {
    return Format(
        Tr("The new partition table is on %1, but the kernel could not take it over (%2); the kernel keeps "
           "its old partitions until the drive is re-read or re-plugged"),
        drive, failures);
}

}  // namespace

std::vector<WantedPartition> WantedPartitions(const DriveLayoutInformation& layout, uint32_t sectorBytes) {
    std::vector<WantedPartition> want;
    // Entries read at the wrong sector size name other bytes than their partitions': the kernel
    // must not be given them.
    if (layout.Kind == LayoutKind::WholeDiskFilesystem || layout.Kind == LayoutKind::WrongSectorSize)
        return want;
    std::vector<WantedPartition> containers;
    for (uint32_t i = 0; i < layout.PartitionCount && i < uint32_t(kLayoutEntries); ++i) {
        const PartitionInformation& p = layout.PartitionEntry[i];
        if (i < 4 && IsContainerType(p.PartitionType) && p.StartingOffset > 0 && p.PartitionLength > 0) {
            // The extended partition gets a node too, as the kernel's own table parser makes it:
            // its first two 512-byte sectors, or its first sector where sectors are larger. It
            // keeps mkfs off the container and is what lsblk and partx expect to find.
            const uint64_t length =
                std::min(uint64_t(p.PartitionLength), uint64_t(std::max(sectorBytes, 1024u)));
            containers.push_back({int(i) + 1, uint64_t(p.StartingOffset), length});
            continue;
        }
        const int n = LinuxPartitionNumber(layout, int(i));
        if (n > 0) want.push_back({n, uint64_t(p.StartingOffset), uint64_t(p.PartitionLength)});
    }
    for (WantedPartition c : containers) {
        // The kernel refuses to be told of partitions that overlap: a logical drive that starts
        // right after its extended boot record keeps the container's node to the bytes before it.
        for (const WantedPartition& w : want)
            if (w.start > c.start && w.start < c.start + c.length) c.length = w.start - c.start;
        want.push_back(c);
    }
    return want;
}

bool Matches(const WantedPartition& w, const KernelPartition& k) {
    return w.number == k.number && w.start == k.startBytes && w.length == k.lengthBytes;
}

// The kernel partitions a layout makes the kernel drop: those it does not hold as they are.
std::vector<KernelPartition> PartitionsToDrop(const DriveLayoutInformation& layout, uint32_t sectorBytes,
                                              const std::vector<KernelPartition>& have) {
    const std::vector<WantedPartition> want = WantedPartitions(layout, sectorBytes);
    std::vector<KernelPartition> drop;
    for (const KernelPartition& k : have)
        if (std::none_of(want.begin(), want.end(), [&](const WantedPartition& w) { return Matches(w, k); }))
            drop.push_back(k);
    return drop;
}

// 0, or the errno of the failed request.
int Blkpg(int fd, int op, int number, uint64_t start, uint64_t length) {
    blkpg_partition part{};
    part.start = static_cast<long long>(start);
    part.length = static_cast<long long>(length);
    part.pno = number;
    blkpg_ioctl_arg arg{op, 0, sizeof part, &part};
    return ioctl(fd, BLKPG, &arg) == 0 ? 0 : errno;
}

Status TellKernel(int fd, const std::string& diskName, const std::string& diskNode,
                  const DriveLayoutInformation& layout, uint32_t sectorBytes) {
    const std::vector<KernelPartition> have = KernelPartitions(diskName);
    bool blkpgWorks = true;
    int first = 0;
    std::vector<std::string> failures;
    const auto failed = [&](int e, const std::string& what) {
        if (e == 0) return;
        if (e == ENOTTY || e == EINVAL) {
            blkpgWorks = false;
            return;
        }
        if (first == 0) first = e;
        failures.push_back(what + ": " + SystemErrorText(e));
    };
    for (const KernelPartition& k : PartitionsToDrop(layout, sectorBytes, have))
        failed(Blkpg(fd, BLKPG_DEL_PARTITION, k.number, 0, 0), Format(Tr("dropping %1"), k.node));
    for (const WantedPartition& w : WantedPartitions(layout, sectorBytes)) {
        if (std::any_of(have.begin(), have.end(), [&](const KernelPartition& k) { return Matches(w, k); }))
            continue;
        failed(Blkpg(fd, BLKPG_ADD_PARTITION, w.number, w.start, w.length),
               Format(Tr("adding partition %1 at byte %2"), w.number, w.start));
    }
    if (!blkpgWorks && ioctl(fd, BLKRRPART) != 0) {
        const int e = errno;
        if (first == 0) first = e;
        failures.push_back(Format(Tr("re-reading the table: %1"), SystemErrorText(e)));
    }
    if (failures.empty()) return {};
    return Error(first, KernelKeepsOldText(diskNode, Join(failures)));
}

int AddMissingKernelPartitions(int fd, const std::string& diskName, const DriveLayoutInformation& layout,
                               uint32_t sectorBytes) {
    const std::vector<KernelPartition> have = KernelPartitions(diskName);
    int added = 0;
    for (const WantedPartition& w : WantedPartitions(layout, sectorBytes)) {
        // A number the kernel uses for another extent, or an extent that overlaps one of its
        // partitions, is a stale kernel view that only a table write may replace.
        const bool taken = std::any_of(have.begin(), have.end(), [&](const KernelPartition& k) {
            return k.number == w.number ||
                   (k.startBytes < w.start + w.length && w.start < k.startBytes + k.lengthBytes);
        });
        if (!taken && Blkpg(fd, BLKPG_ADD_PARTITION, w.number, w.start, w.length) == 0) ++added;
    }
    return added;
}

}  // namespace qv::dev
