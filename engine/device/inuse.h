// Who uses a block device or an image file right now: mounts, swap, holders, processes with a node
// open, exclusive claims, and loop devices that lie over it. Every answer is a clause that names
// the device and its user, for the refusals that keep a write off a disk something else is using.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/device/procwalk.h"

namespace qv::dev {

// Why a block device (a whole disk or a partition) is in use: mounted, used as swap, held by
// another device (device-mapper, RAID), open in a process (when openFiles), or claimed exclusively
// by someone we cannot name. Empty when nothing uses it.
std::string BlockDeviceUse(const std::string& node, dev_t devno, bool openFiles);

// A loop device and the part of its backing store it shows.
struct LoopDevice {
    std::string name;      // "loop3"
    std::string backing;   // the backing store as the kernel names it
    dev_t backingDev = 0;  // a regular file: its file system and inode
    ino_t backingIno = 0;
    dev_t backingRdev = 0;  // a block device: its number
    uint64_t offsetBytes = 0;
    uint64_t lengthBytes = 0;
};

// Every bound loop device, identified by the file itself (LOOP_GET_STATUS64 where /dev/loopN opens,
// asked once per binding of the device; else sysfs and a stat of the backing path).
std::vector<LoopDevice> LoopDevices();

// Whether a loop device lies over part of [start, start + length) of a backing store: a regular
// file is matched by device and inode (whatever path, hard link or bind mount reached it), a block
// device by its number.
bool LoopCovers(const LoopDevice& loop, const struct stat& backing, uint64_t start, uint64_t length);

// The loop devices over [start, start + length) of the backing store that are in use: mounted
// themselves or through a partition, used as swap, held by another device, or claimed
// exclusively. One clause each, naming the loop device, its backing store and its user. The loop
// device named except (the target itself, looked at by its own checks) is left out.
std::vector<std::string> LoopsInUse(const struct stat& backing, uint64_t start, uint64_t length,
                                    const std::string& except = {});

// For a loop device by its sysfs name ("loop3"): what it reads from, as LoopCovers matches it, and
// where its first byte lies there. False when it is no bound loop device.
bool BackingOfLoop(const std::string& name, struct stat* backing, uint64_t* offsetBytes);

// Whether a regular file is an active swap file.
bool IsSwapFile(const struct stat& file);

}  // namespace qv::dev
