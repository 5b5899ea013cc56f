// Raw access to drives and volumes: Linux block devices and disk image files behind one interface.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/device/layout.h"

namespace qv::dev {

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
    // Waits until what was written to a range is on the medium.
    virtual bool SyncRange(uint64_t offset, uint64_t n) = 0;
    // Writes and returns once the bytes are on the medium, for progress that tells the truth.
    // Targets that can bypass the page cache do so (the buffer is then best 4096-aligned).
    virtual bool WriteThrough(uint64_t offset, const void* buf, size_t n, size_t* written) {
        return WriteAt(offset, buf, n, written) && SyncRange(offset, n);
    }
};

class Drive : public Device {
  public:
    virtual bool GetGeometry(DiskGeometry* out) = 0;
    virtual bool GetLayout(DriveLayoutInformation* out) = 0;
    // Validates, writes the MBR and EBRs under the whole-disk lock, then tells the kernel.
    // A layout that is not a valid table fails with EINVAL and writes nothing; the reason is
    // in LayoutError().
    virtual bool SetLayout(const DriveLayoutInformation& layout) = 0;
    virtual const std::string& LayoutError() const = 0;
    // Whether any file system on this drive (the whole device or a partition) is mounted.
    virtual bool HasMountedFilesystem() = 0;
};

class Volume : public Device {
  public:
    // Exclusive use: fails with EBUSY while the volume is mounted or held by someone else.
    virtual bool Lock() = 0;
    virtual bool Unlock() = 0;
    // Where the volume lies on its drive, for checking that it is the partition we mean.
    virtual const std::string& DrivePath() const = 0;
    virtual uint64_t StartOnDrive() const = 0;
};

struct OpenOptions {
    // Image files are 512-byte-sector drives unless told otherwise (4096: a 4Kn drive).
    uint32_t imageSectorBytes = 512;
    // Use the zeroing offload (holes, write-zeroes) where the target has it.
    bool zeroOffload = true;
    // Open for reading only (looking at a drive's table, never writing it).
    bool readOnly = false;
};

// Opens a drive: a block device (/dev/sdb) or an image file used as a whole drive.
std::unique_ptr<Drive> OpenDriveDevice(const std::string& path, const OpenOptions& options = {});

// Opens a volume: "\\.\E:" (a letter of the letter table), a partition device (/dev/sdb1), or an
// image file that holds one bare volume.
std::unique_ptr<Volume> OpenVolumeDevice(const std::string& path, const OpenOptions& options = {});

// The seam the engine opens devices through, so that tests can hand it devices that fail.
class DeviceProvider {
  public:
    virtual ~DeviceProvider() = default;
    virtual std::unique_ptr<Drive> OpenDrive(const std::string& path) = 0;
    virtual std::unique_ptr<Volume> OpenVolume(const std::string& path) = 0;
};

class SystemDeviceProvider : public DeviceProvider {
  public:
    explicit SystemDeviceProvider(OpenOptions options = {}) : m_options(options) {}
    std::unique_ptr<Drive> OpenDrive(const std::string& path) override {
        return OpenDriveDevice(path, m_options);
    }
    std::unique_ptr<Volume> OpenVolume(const std::string& path) override {
        return OpenVolumeDevice(path, m_options);
    }
    OpenOptions& Options() { return m_options; }

  private:
    OpenOptions m_options;
};

// Free space of a mounted or FAT32 volume, by root path ("E:\\", "E:", or a mount point). A mounted
// volume answers from its file system; an unmounted FAT32 volume from its FSInfo sector's free
// count where that is valid (signatures in place, a count no larger than the volume's clusters),
// otherwise by counting the free entries of its first FAT, which on a 2 TB volume reads 256 MB.
// cancel, when given, is read before each MiB of the FAT; set, the count stops and fails
// (ECANCELED).
bool GetDiskFreeSpace(const std::string& root, uint64_t* totalBytes, uint64_t* freeBytes,
                      const std::atomic<bool>* cancel = nullptr);

// The same without counting a FAT: what a window can ask on its own thread.
enum class QuickSpace {
    Done,       // the counts are filled
    Failed,     // the volume cannot be measured (counts 0)
    MustCount,  // only counting its FAT tells: GetDiskFreeSpace does that (counts 0)
};
QuickSpace GetDiskFreeSpaceQuick(const std::string& root, uint64_t* totalBytes, uint64_t* freeBytes);

}  // namespace qv::dev
