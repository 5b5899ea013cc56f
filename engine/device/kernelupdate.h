// Telling the kernel about a partition table: which partitions a layout gives it (by Linux
// partition number and exact byte extent, the extended partition's own node included) and the
// BLKPG requests that bring the kernel's partitions in line with the table on the disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/device/layout.h"
#include "engine/device/result.h"
#include "engine/device/sysfs.h"

namespace qv::dev {

// Where a layout wants the kernel's partitions, by Linux partition number.
struct WantedPartition {
    int number;
    uint64_t start, length;
};

std::vector<WantedPartition> WantedPartitions(const DriveLayoutInformation& layout, uint32_t sectorBytes);

bool Matches(const WantedPartition& w, const KernelPartition& k);

// The kernel partitions a layout makes the kernel drop: those it does not hold as they are.
std::vector<KernelPartition> PartitionsToDrop(const DriveLayoutInformation& layout, uint32_t sectorBytes,
                                              const std::vector<KernelPartition>& have);

// 0, or the errno of the failed request.
int Blkpg(int fd, int op, int number, uint64_t start, uint64_t length);

// Brings the kernel's partitions of the disk (by its sysfs name; diskNode names it in messages)
// in line with layout, the table just written through fd: partitions that changed or went are
// removed, new ones added, each with its exact byte extent; BLKRRPART only where BLKPG is not
// there. A failure carries the first errno and says that the table is on the disk and which
// partitions the kernel keeps.
Status TellKernel(int fd, const std::string& diskName, const std::string& diskNode,
                  const DriveLayoutInformation& layout, uint32_t sectorBytes);

// Gives the kernel the partitions of layout that it lacks, where their number is free and their
// extent overlaps none it has. Returns how many were added.
int AddMissingKernelPartitions(int fd, const std::string& diskName, const DriveLayoutInformation& layout,
                               uint32_t sectorBytes);

}  // namespace qv::dev
