// The mount table and the swap areas as this process sees them, from /proc/self/mountinfo and
// /proc/swaps: the one reader behind the in-use checks, the letters' root drive and unmounting.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qv::dev {

// One mount as /proc/self/mountinfo lists it: its id and its parent's, the file system's device
// number and where it is mounted (bind mounts and non-block file systems, devno with major 0,
// included).
struct MountRecord {
    int id = 0;
    int parentId = 0;
    dev_t devno = 0;
    std::string mountPoint;
};

// An active swap area: a block device (its number), or a swap file (the device number of the
// file system it lives on).
struct SwapRecord {
    dev_t devno = 0;
    bool file = false;
    ino_t ino = 0;  // a swap file's inode
};

// The mounts and swap areas of this machine as this process sees them.
std::vector<MountRecord> ReadMounts();
std::vector<SwapRecord> ReadSwaps();

// The device numbers of every mounted block file system (and active swap).
std::vector<dev_t> MountedDevices();
// Where a device is mounted, the first mount point; empty when it is not.
std::string MountPointOf(dev_t devno);
// The device that holds "/".
dev_t RootDevice();

}  // namespace qv::dev
