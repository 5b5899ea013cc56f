#include "engine/device/drivekey.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/device/sysfs.h"

namespace qv::dev {

namespace {

DriveKey KeyOf(int fd, const struct stat& st) {
    DriveKey key;
    if (S_ISREG(st.st_mode)) {
        key.fileDev = st.st_dev;
        key.fileIno = st.st_ino;
        return key;
    }
    if (!S_ISBLK(st.st_mode)) return key;
    key.rdev = st.st_rdev;
    // A loop device is also known by its file: the number alone would let a device detached and
    // attached to another file pass for the drive that was scanned.
    loop_info64 info{};
    if (fd >= 0 && ioctl(fd, LOOP_GET_STATUS64, &info) == 0) {
        key.fileDev = dev_t(info.lo_device);
        key.fileIno = ino_t(info.lo_inode);
        key.fileOffset = info.lo_offset;
    }
    return key;
}

}  // namespace

DriveKey DriveKeyOfFd(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return {};
    return KeyOf(fd, st);
}

DriveKey DriveKeyOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return {};
    if (!S_ISBLK(st.st_mode)) return KeyOf(-1, st);
    // The loop status needs a descriptor; opening a block device read-only and without blocking
    // neither waits for a medium nor makes the kernel read its table again.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const DriveKey key = KeyOf(fd, st);
    if (fd >= 0) close(fd);
    return key;
}

std::string PartitionNodeAt(const std::string& drivePath, uint64_t startBytes, uint64_t lengthBytes) {
    const std::string name = BlockName(drivePath);
    if (name.empty()) return {};
    for (const KernelPartition& k : KernelPartitions(name))
        if (k.startBytes == startBytes && k.lengthBytes == lengthBytes) return k.node;
    return {};
}

}  // namespace qv::dev
