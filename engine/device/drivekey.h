// Which drive and which volume, known by the device or file itself rather than by a name: names
// (a loop device's node, a letter) are handed out again as drives come and go, and a command must
// never act on whatever holds a name by the time it runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace qv::dev {

// A block device by its number and, for a loop device, the file it reads from (a loop device
// detached and attached to another file keeps its number); an image file by its file system and
// inode, whatever path, link or bind mount reached it.
struct DriveKey {
    dev_t rdev = 0;     // a block device
    dev_t fileDev = 0;  // an image file, or the backing file of a loop device
    ino_t fileIno = 0;
    uint64_t fileOffset = 0;  // a loop device: where in its file it begins

    bool Known() const { return rdev != 0 || fileIno != 0; }
    bool operator==(const DriveKey&) const = default;
};

// The key of an open descriptor of a drive; an unknown key when it is neither a block device nor
// a regular file.
DriveKey DriveKeyOfFd(int fd);
// The key of the drive a path names now; an unknown key when there is none.
DriveKey DriveKeyOf(const std::string& path);

// Where a volume lies: its drive, and the bytes of the drive it covers.
struct VolumeLocation {
    std::string drivePath;  // the whole drive as it was named (device node or image file)
    DriveKey drive;
    uint64_t startBytes = 0;
    uint64_t lengthBytes = 0;
    // The kernel's node for exactly this extent (a partition, or the whole disk); empty for a
    // volume inside an image file, which is opened as a window onto the file.
    std::string node;
    uint32_t imageSectorBytes = 512;

    bool Known() const { return drive.Known() && lengthBytes != 0; }
    // The same volume: the same drive and the same bytes.
    bool SameVolume(const VolumeLocation& o) const {
        return drive == o.drive && startBytes == o.startBytes && lengthBytes == o.lengthBytes;
    }
};

// The kernel's node of a block drive's partition with exactly this extent; empty when it has none
// (an image file, a partition the kernel was not told of).
std::string PartitionNodeAt(const std::string& drivePath, uint64_t startBytes, uint64_t lengthBytes);

}  // namespace qv::dev
