// Raw access to drives and volumes: Linux block devices and disk image files behind one interface.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/device/drivekey.h"
#include "engine/device/layout.h"
#include "engine/device/mbr.h"

namespace qv::dev {

struct SectorWrite;

// Every call that returns false has set LastError() (engine/device/error.h) to an errno value.

// Something the engine writes raw bytes to: a whole drive or one volume on it.
class Device {
  public:
    virtual ~Device() = default;
    virtual const std::string& Path() const = 0;
    virtual uint64_t LengthBytes() const = 0;
    virtual uint32_t SectorBytes() const = 0;
    // Writes the whole buffer at a byte offset. Partial writes of the kernel are finished here;
    // *written less than n means the device stopped (the call then fails with EIO or the cause).
    virtual bool WriteAt(uint64_t offset, const void* buf, size_t n, size_t* written) = 0;
    virtual bool ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) = 0;
    // Makes a range read back as zeros without writing it where the target can (a hole in an
    // image file, the device's own zeroing offload). Fails with EOPNOTSUPP where it cannot; the
    // caller then writes zeros. Never a plain discard, whose contents afterwards are undefined.
    virtual bool ZeroRange(uint64_t offset, uint64_t n) = 0;
    // Starts the write-back of a range and waits for it: the page cache no longer holds it, but
    // the device's own write cache and an image file's block map may still.
    virtual bool SyncRange(uint64_t offset, uint64_t n) = 0;
    // Makes everything written so far durable before a success is reported: fsync of the
    // descriptor, which on a block device also flushes the device's write cache and on an image
    // file writes its data and block map.
    virtual bool Flush() = 0;
    // Writes and returns once the bytes are on the medium, for progress that tells the truth.
    // Targets that can bypass the page cache do so (the buffer is then best 4096-aligned).
    virtual bool WriteThrough(uint64_t offset, const void* buf, size_t n, size_t* written) {
        return WriteAt(offset, buf, n, written) && SyncRange(offset, n);
    }
    // Writes zeros over [offset, offset + n) as fast as the medium takes them. onDone(bytes) is
    // told, in order, how many bytes from offset have reached the medium; when it returns false no
    // further write starts (one already sent finishes first) and the call returns true. False on a
    // failure. Where the target can, the writes bypass the page cache and several are in flight.
    using ZeroProgress = std::function<bool(uint64_t bytes)>;
    virtual bool WriteZeros(uint64_t offset, uint64_t n, const ZeroProgress& onDone);
    // In words, for a verbose report: how the last ZeroRange or WriteZeros cleared its range, or
    // why ZeroRange could not ("the device has no write-zeroes command ...").
    virtual std::string ZeroingDetail() const { return {}; }
    // Lets the page cache forget a range that was written and flushed. Gigabytes of zeros would
    // otherwise push everything else out of memory and, once it is full, slow every further
    // write while the kernel reclaims. Only a hint: nothing on the medium changes.
    virtual void DropCached(uint64_t offset, uint64_t n) {
        (void)offset;
        (void)n;
    }

  protected:
    // WriteZeros through WriteThrough, chunkBytes at a time, each chunk dropped from the page
    // cache once it is on the medium.
    bool WriteZerosInChunks(uint64_t offset, uint64_t n, uint64_t chunkBytes, const ZeroProgress& onDone);
};

class Drive : public Device {
  public:
    // The drive by the device or file itself, to tell that it is still the one that was scanned.
    virtual DriveKey Key() const { return {}; }
    virtual bool GetGeometry(DiskGeometry* out) = 0;
    virtual bool GetLayout(DriveLayoutInformation* out) = 0;
    // Validates, writes the sectors of the MBR and EBRs in the order the encoder gives them under
    // the whole-disk lock, flushes them to the medium, then tells the kernel, still under the
    // lock. A layout that is not a valid table fails with EINVAL and writes nothing; the reason
    // is in LayoutError(). When the kernel cannot be told, SetLayout fails with TableWritten()
    // true: the new table is on the disk and LayoutError() says which partitions the kernel keeps.
    virtual bool SetLayout(const DriveLayoutInformation& layout) = 0;
    // The sectors SetLayout would write for layout, in its order, read from the drive as it stands
    // (the old MBR's boot code kept, old records to clear added); nothing is written. False, with
    // the reason in LayoutError() when there is one, for a layout that cannot be written.
    virtual bool LayoutWrites(const DriveLayoutInformation& layout, std::vector<SectorWrite>* writes) = 0;
    virtual const std::string& LayoutError() const = 0;
    // After a failed SetLayout: whether the new table reached the disk all the same.
    virtual bool TableWritten() const = 0;
    // Told the sectors SetLayout is about to write, in the order it writes them, once every check
    // passed and before the first write, with the whole-disk lock held: what a journal must save
    // first. Returning false stops SetLayout with nothing written (it fails with ECANCELED).
    using TableWriteHook = std::function<bool(const std::vector<SectorWrite>& writes)>;
    void SetTableWriteHook(TableWriteHook hook) { m_tableWriteHook = std::move(hook); }
    // After table sectors were written by WriteAt (an undo): gives the kernel the partitions of the
    // table now on the disk, as SetLayout does after its writes. Always true for an image file.
    virtual bool UpdateKernel() { return true; }

    // What keeps this drive's table from being changed, as a clause naming the device and its
    // user: a file system mounted from the drive or one of its partitions, swap, a holder, an
    // exclusive claim; for an image file, a loop device over it that is mounted, swapped on,
    // held or claimed. Empty when nothing does.
    virtual std::string InUse() = 0;
    bool HasMountedFilesystem() { return !InUse().empty(); }
    // What keeps the kernel from dropping or changing the partitions that writing this layout
    // makes it drop or change (a process with the node open, a holder, a mount); empty when
    // nothing does, and always for an image file, whose partitions the kernel does not know.
    virtual std::string PartitionsInUse(const DriveLayoutInformation& layout) = 0;
    // Gives the kernel the partitions of the table on the disk that it lacks (a command that was
    // stopped between writing a table and telling the kernel leaves such entries), under the
    // whole-disk lock; a lock another program keeps longer than waitMs leaves them for later.
    // Only partitions whose number is free and whose extent overlaps none the kernel has are
    // added. Returns how many were added; always 0 for an image file.
    virtual int AddMissingPartitions(int waitMs) = 0;

    // The whole-disk lock (flock LOCK_EX on this drive's descriptor) for a read-plan-write
    // sequence: while it is held no other program that keeps the convention reads a table to
    // change or probes the disk, and SetLayout and WriteAt use it instead of taking their own.
    // Waits up to waitMs for another holder, then fails with EWOULDBLOCK.
    virtual bool LockLayout(int waitMs) = 0;
    virtual void UnlockLayout() = 0;

    // The medium's identity (engine/device/driveid.h), taken from what was opened: the same for
    // every path that reaches the same drive, and for an image and a loop device over all of it.
    virtual std::string Identity() const = 0;
    // Reads and writes of what the medium itself holds, for checking it: past the page cache
    // (O_DIRECT) where the target takes it, so that nothing read back is a copy the kernel kept;
    // a target that does not (an image on tmpfs) goes through the cache, each write written back
    // and the range dropped from the cache before it is read. buf must be 4096-aligned, offset and
    // n whole logical sectors. Writes keep the same rules as WriteAt (the window, the lock).
    virtual bool ReadDirect(uint64_t offset, void* buf, size_t n, size_t* got) {
        return ReadAt(offset, buf, n, got);
    }
    virtual bool WriteDirect(uint64_t offset, const void* buf, size_t n, size_t* written) {
        return WriteAt(offset, buf, n, written) && SyncRange(offset, n);
    }

  protected:
    TableWriteHook m_tableWriteHook;
};

// A signature libblkid finds in a volume: a file system, RAID member, LVM volume or swap area.
struct VolumeSignature {
    std::string type;   // libblkid's name: "vfat", "ext4", "swap", "linux_raid_member", ...
    std::string label;  // as text to show (a FAT label decoded from code page 932); empty when it has none
    std::string uuid;   // as blkid prints it (UUID=); empty when it has none
};

class Volume : public Device {
  public:
    // Exclusive use: fails with EBUSY while the volume is mounted or held by someone else, or
    // while a loop device over any part of it is in use; LockError() then names the user where
    // it is known.
    virtual bool Lock() = 0;
    virtual bool Unlock() = 0;
    virtual const std::string& LockError() const = 0;
    // Where the volume lies on its drive, for checking that it is the partition we mean.
    virtual const std::string& DrivePath() const = 0;
    virtual uint64_t StartOnDrive() const = 0;
    // The signatures libblkid finds in the volume, in its probing order: what the volume holds now.
    virtual bool ListSignatures(std::vector<VolumeSignature>* out) = 0;
    // Reads from the medium itself, past the page cache (direct I/O where the target takes it),
    // so that what a format wrote can be checked as the disk holds it: a write the medium lost
    // (a loop device's file truncated meanwhile, a device that drops writes) reads back otherwise.
    virtual bool ReadFromMedium(uint64_t offset, void* buf, size_t n, size_t* got) = 0;
    // Erases the magic of every signature in the volume whose type is not keep (a new file system
    // must be the only one readers find), leaving every other byte as it is; *wiped counts them.
    virtual bool WipeSignatures(const std::string& keep, int* wiped) = 0;
};

struct OpenOptions {
    // Image files are 512-byte-sector drives unless told otherwise (4096: a 4Kn drive).
    uint32_t imageSectorBytes = 512;
    // Use the zeroing offload (holes, write-zeroes) where the target has it.
    bool zeroOffload = true;
    // Open for reading only (looking at a drive's table, never writing it).
    bool readOnly = false;
};

// Opens a drive: a block device (/dev/sdb) or an image file used as a whole drive. Anything else
// (a FIFO, a directory, a character device) is refused with ENOTBLK before it is opened for I/O,
// and the open itself never blocks. A removable drive without a medium fails with ENOMEDIUM here
// or reports a length of 0.
std::unique_ptr<Drive> OpenDriveDevice(const std::string& path, const OpenOptions& options = {});

// The refusal of a path that is neither a block device nor a disk image file (ENOTBLK).
std::string NotADriveText(const std::string& path);

// The path with every link, "." and ".." resolved, so that two names of one drive compare equal;
// the path as given when it cannot be resolved (a drive that has gone).
std::string CanonicalPath(const std::string& path);

// Opens a volume by its node: a partition device (/dev/sdb1), a whole disk that holds one volume,
// or an image file that holds one bare volume. Names that move (letters, UUID=) are resolved above
// this layer (engine/volumenames.h).
std::unique_ptr<Volume> OpenVolumeDevice(const std::string& path, const OpenOptions& options = {});

// Opens the volume at a location: its node, which must still be exactly that extent of that drive,
// or a window onto the image file, which must still be that file and hold those bytes. Anything
// else fails with ESTALE (the drive or its partitions changed since the location was taken) and
// nothing is opened.
std::unique_ptr<Volume> OpenVolumeAt(const VolumeLocation& where, const OpenOptions& options = {});

// The seam the engine opens devices through, so that tests can hand it devices that fail.
class DeviceProvider {
  public:
    virtual ~DeviceProvider() = default;
    virtual std::unique_ptr<Drive> OpenDrive(const std::string& path) = 0;
    virtual std::unique_ptr<Volume> OpenVolume(const VolumeLocation& where) = 0;
};

class SystemDeviceProvider : public DeviceProvider {
  public:
    explicit SystemDeviceProvider(OpenOptions options = {}) : m_options(options) {}
    std::unique_ptr<Drive> OpenDrive(const std::string& path) override {
        return OpenDriveDevice(path, m_options);
    }
    std::unique_ptr<Volume> OpenVolume(const VolumeLocation& where) override {
        return OpenVolumeAt(where, m_options);
    }
    OpenOptions& Options() { return m_options; }

  private:
    OpenOptions m_options;
};

// Free space of a mounted or FAT32 volume, by its location (or by a mount point). A mounted
// volume answers from its file system; an unmounted FAT32 volume from its FSInfo sector's free
// count where that is valid (signatures in place, a count no larger than the volume's clusters),
// otherwise by counting the free entries of its first FAT, which on a 2 TB volume reads 256 MB.
// cancel, when given, is read before each MiB of the FAT; set, the count stops and fails
// (ECANCELED).
bool GetDiskFreeSpace(const VolumeLocation& volume, uint64_t* totalBytes, uint64_t* freeBytes,
                      const std::atomic<bool>* cancel = nullptr);
bool GetDiskFreeSpace(const std::string& mountPoint, uint64_t* totalBytes, uint64_t* freeBytes);

// The same without counting a FAT: what a window can ask on its own thread.
enum class QuickSpace {
    Done,       // the counts are filled
    Failed,     // the volume cannot be measured (counts 0)
    MustCount,  // only counting its FAT tells: GetDiskFreeSpace does that (counts 0)
};
QuickSpace GetDiskFreeSpaceQuick(const VolumeLocation& volume, uint64_t* totalBytes, uint64_t* freeBytes);

}  // namespace qv::dev
