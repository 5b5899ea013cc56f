// Small readers of /sys/class/block.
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
// The sysfs name of a block device by its number ("loop3p1"); empty when it has none.
std::string BlockNameOf(dev_t devno);
// The partitions the kernel knows of a whole disk, by its sysfs name.
std::vector<KernelPartition> KernelPartitions(const std::string& diskName);
// For a partition node: its disk's sysfs name, start and number; nothing for a whole disk.
std::optional<KernelPartition> PartitionOfNode(const std::string& devicePath, std::string* diskName);
// Whole disks the machine has: sd, nvme, mmcblk, vd, hd, xvd, and loop devices with a backing
// file; never ram, zram, device-mapper or md devices. Sorted by name; as /dev paths.
std::vector<std::string> WholeDiskNodes();
// A sysfs attribute of a block device ("loop0", "loop/backing_file"), trimmed; empty when absent.
std::string BlockAttribute(const std::string& name, const std::string& attribute);
// A file of the kernel's, relative to dir (AT_FDCWD: a whole path), with plain open and read: the
// scan reads a handful per partition of every drive it looks at, where an ifstream costs several
// times that. sysfs gives an attribute whole in one read (oneRead); a proc table comes in pieces
// and is read to its end.
std::string ReadKernelFile(int dir, const char* path, bool oneRead);
// "8:17" as a device number; 0 when it is not one.
dev_t ParseDevno(const std::string& s);
// The device number of a block device by its sysfs name ("loop3p1"); 0 when there is none.
dev_t DevnoOfBlockName(const std::string& name);

}  // namespace qv::dev
