// Raw I/O on the descriptors of drives and volumes, for the device layer's own use: the window
// onto a descriptor that nothing outside is ever written through, opening only what is a drive,
// the whole-disk lock, and what a device says it can zero. Callers outside engine/device use
// device.h.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::dev {

// Sets LastError() to code and returns false: the device layer's way to fail.
bool Fail(int code);

// How long a table write without a held layout lock, and a volume's lock, wait for udev's brief
// shared lock to go.
constexpr int kShortLockWaitMs = 1000;

// Holds flock(LOCK_EX) on a whole-disk device or image while its table or a volume on it is
// written, the convention by which udev and other probers keep off a disk that is being changed.
// udev itself takes the lock only briefly, so a busy lock is retried until waitMs have passed.
class WholeDiskLock {
  public:
    WholeDiskLock(int fd, int waitMs);
    ~WholeDiskLock();
    WholeDiskLock(const WholeDiskLock&) = delete;
    WholeDiskLock& operator=(const WholeDiskLock&) = delete;
    bool Held() const { return m_held; }
    int Error() const { return m_error; }

  private:
    int m_fd;
    bool m_held = false;
    int m_error = 0;
};

// What a block device says it can do to clear a range without writing it: its queue's
// write-zeroes and discard limits (bytes a command; 0: none). A partition has no queue of its own
// and answers with its disk's.
struct ZeroingLimits {
    uint64_t writeZeroesBytes = 0;
    uint64_t discardBytes = 0;
};

ZeroingLimits ZeroingLimitsOf(dev_t devno);

// "16 MiB", or "512 bytes" below a MiB.
std::string BytesText(uint64_t bytes);

// Raw I/O on a file descriptor restricted to a window [base, base + length) of it.
class FdIo {
  public:
    ~FdIo();
    int m_fd = -1;
    bool m_block = false;
    bool m_zeroOffload = true;
    uint64_t m_base = 0;
    uint64_t m_length = 0;
    uint32_t m_sectorBytes = 512;
    std::string m_path;
    struct stat m_stat {};                         // what was opened, for deciding by the file itself
    std::optional<ZeroingLimits> m_zeroingLimits;  // block devices, once asked
    std::string m_zeroingDetail;

    bool InWindow(uint64_t off, uint64_t n) const { return off <= m_length && n <= m_length - off; }

    // Writes the whole buffer at a window offset through fd, finishing the kernel's partial writes.
    bool Write(int fd, uint64_t off, const void* buf, size_t n, size_t* written);
    // Reads at a window offset through fd (the descriptor's own when -1).
    bool Read(uint64_t off, void* buf, size_t n, size_t* got, int fd = -1);
    // Makes the range read back as zeros without writing it, where the target can (a hole, the
    // device's own write-zeroes); EOPNOTSUPP where it cannot, with m_zeroingDetail saying why.
    bool Zero(int fd, uint64_t off, uint64_t n);
    bool Sync(int fd, uint64_t off, uint64_t n);
    // sync_file_range leaves the device's write cache and an image's block map alone; fdatasync
    // takes both (a block device's fsync ends with a cache flush).
    bool Flush(int fd);
    // A second descriptor of the very file this one opened, whatever its path names now.
    int Reopen(int flags) const;
};

// Whether a file is of a kind that can be a drive: a block device or a regular file.
bool IsDriveKind(const struct stat& st);

// Opens path as a drive or volume into io: only block devices and regular files, refused before
// they are opened when the path names anything else (ENOTBLK), and decided by what was opened.
bool OpenFd(const std::string& path, bool readOnly, FdIo* io, struct stat* st);

// The clauses of a refusal, one after another.
std::string Join(const std::vector<std::string>& parts, const char* separator = "; ");

// A swap file that keeps an image from being written.
std::string SwapFileText(const std::string& path);

}  // namespace qv::dev
