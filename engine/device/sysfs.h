// Small readers of /sys/class/block and /proc/self/mountinfo.
#pragma once

#include <dlfcn.h>
#include <libmount/libmount.h>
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
// The device numbers of every mounted block file system (and active swap).
std::vector<dev_t> MountedDevices();
// Where a device is mounted, the first mount point; empty when it is not.
std::string MountPointOf(dev_t devno);
// The device that holds "/".
dev_t RootDevice();

// Points fn at the function name of a library loaded at run time (lib: dlopen's handle, null when
// the library could not be loaded); false when there is none.
template <class F>
bool Resolve(void* lib, F& fn, const char* name) {
    fn = lib ? reinterpret_cast<F>(dlsym(lib, name)) : nullptr;
    return fn != nullptr;
}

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
const LibMount& Mnt();

}  // namespace qv::dev
