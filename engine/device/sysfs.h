// Small readers of /sys/class/block and /proc/self/mountinfo.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::dev {

struct KernelPartition {
    int number = 0;  // the kernel's partition number (names the node)
    uint64_t startBytes = 0;
    uint64_t lengthBytes = 0;
    dev_t devno = 0;
    std::string node;  // /dev/loop0p1
};

// The sysfs name of a block device node ("/dev/loop0" -> "loop0"); empty when it is none.
std::string BlockName(const std::string& devicePath);
// The partitions the kernel knows of a whole disk, by its sysfs name.
std::vector<KernelPartition> KernelPartitions(const std::string& diskName);
// For a partition node: its disk's sysfs name, start and number; nothing for a whole disk.
std::optional<KernelPartition> PartitionOfNode(const std::string& devicePath, std::string* diskName);
// Whole disks the machine has: sd, nvme, mmcblk, vd, hd, xvd, and loop devices with a backing
// file; never ram, zram, device-mapper or md devices. Sorted by name; as /dev paths.
std::vector<std::string> WholeDiskNodes();
// A sysfs attribute of a block device ("loop0", "loop/backing_file"), trimmed; empty when absent.
std::string BlockAttribute(const std::string& name, const std::string& attribute);
// The device numbers of every mounted block file system (and active swap).
std::vector<dev_t> MountedDevices();
// Where a device is mounted, the first mount point; empty when it is not.
std::string MountPointOf(dev_t devno);
// The device that holds "/".
dev_t RootDevice();

}  // namespace qv::dev
