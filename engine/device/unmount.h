// Mounted volumes on a drive, which of them the running system needs, who keeps one busy, and
// unmounting the rest. A desktop mounts every stick it sees, so a drive that is plugged in usually
// has mounted file systems; a write command may unmount them first when the user agrees.
//
// Unmounting goes through udisks2 on the system bus when its service runs, so that the desktop,
// which mounted the volume through it, knows the volume was let go and does not mount it again
// behind us; otherwise through umount2. Neither is ever forced or lazy: a volume something still
// uses stays mounted, and the processes that use it are named.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/device/inuse.h"
#include "engine/device/mounttable.h"
#include "engine/device/procwalk.h"
#include "engine/device/udisks.h"

namespace qv::dev {

// Why the running system needs the volume devno, so that it may never be unmounted for a write:
// it holds "/", it is mounted on a folder the system lives in (/boot, /usr, /var, /home, ...), it
// is used as swap or holds an active swap file, or a mount other than the drive's own volumes
// (driveVolumes) lives inside it. Empty when none of these holds.
std::string SystemUseOf(dev_t devno, const std::vector<MountRecord>& mounts,
                        const std::vector<SwapRecord>& swaps, const std::vector<dev_t>& driveVolumes);

// Whether a mount point is a folder the running system lives in.
bool IsSystemMountPoint(const std::string& mountPoint);

struct MountedVolume {
    std::string node;  // /dev/loop3p1
    dev_t devno = 0;
    std::vector<std::string> mountPoints;  // in the order they were mounted
    bool swap = false;
    std::string systemUse;  // not empty: why it may never be unmounted
};

// The block devices mounted or used as swap that a write to [startBytes, startBytes + lengthBytes)
// of a drive would meet: for a block device (told apart from an image file by the file itself)
// its partitions over that range, the disk itself, and loop devices that read from the disk or
// those partitions; for a loop device also the other loop devices over the same bytes of its
// file; for an image file the loop devices over the range of the file. A loop device counts with
// all its partitions, as the in-use checks count it. A partition node names its disk and its own
// extent. Sorted by node; empty when nothing is mounted.
std::vector<MountedVolume> MountedVolumesOn(const std::string& drivePath, uint64_t startBytes = 0,
                                            uint64_t lengthBytes = UINT64_MAX);

struct UnmountOptions {
    // Ask udisks2 first when its service runs on the system bus; false: umount2 only.
    bool useUdisks = true;
};

struct UnmountResult {
    bool ok = false;
    std::vector<std::string> unmounted;  // one clause for each mount point let go
    std::string failure;                 // when !ok: what stays mounted and why, naming the users
};

// Unmounts every mount point of the volumes, the deepest first. Refused with nothing unmounted
// when a volume is one the system needs or a process uses a volume's files; a failure on the way
// names what was already unmounted.
UnmountResult UnmountVolumes(const std::vector<MountedVolume>& volumes, const UnmountOptions& options = {});

// "/dev/loop3p1 on /media/u/STICK, /dev/loop3p2 on /mnt/b": the volumes and their mount points, as a
// question names them.
std::string DescribeMounts(const std::vector<MountedVolume>& volumes);

}  // namespace qv::dev
