#include "engine/device/rawio.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "engine/device/error.h"
#include "engine/text/tr.h"

namespace qv::dev {

bool Fail(int code) {
    SetLastError(code);
    return false;
}

std::string SwapFileText(const std::string& path) {
    return Format(Tr("%1 is used as a swap file"), path);
}

WholeDiskLock::WholeDiskLock(int fd, int waitMs) : m_fd(fd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        if (flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
            m_held = true;
            return;
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_error = errno;
}

WholeDiskLock::~WholeDiskLock() {
    if (m_held) flock(m_fd, LOCK_UN);
}

ZeroingLimits ZeroingLimitsOf(dev_t devno) {
    const std::string dev =
        "/sys/dev/block/" + std::to_string(major(devno)) + ":" + std::to_string(minor(devno));
    const auto read = [&](const char* attribute, uint64_t* out) {
        for (const char* queue : {"/queue/", "/../queue/"}) {
            FILE* f = std::fopen((dev + queue + attribute).c_str(), "re");
            if (!f) continue;
            unsigned long long bytes = 0;
            const bool got = std::fscanf(f, "%llu", &bytes) == 1;
            std::fclose(f);
            if (got) {
                *out = bytes;
                return;
            }
        }
    };
    ZeroingLimits limits;
    read("write_zeroes_max_bytes", &limits.writeZeroesBytes);
    read("discard_max_bytes", &limits.discardBytes);
    return limits;
}

std::string BytesText(uint64_t bytes) {
    if (bytes >= (uint64_t(1) << 20)) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

FdIo::~FdIo() {
    if (m_fd >= 0) close(m_fd);
}

bool FdIo::Write(int fd, uint64_t off, const void* buf, size_t n, size_t* written) {
    *written = 0;
    // Nothing outside the window is ever written, whatever the caller computed.
    if (!InWindow(off, n)) return Fail(EINVAL);
    const auto* p = static_cast<const uint8_t*>(buf);
    while (*written < n) {
        const ssize_t r = pwrite(fd, p + *written, n - *written, off_t(m_base + off + *written));
        if (r < 0) {
            if (errno == EINTR) continue;
            return Fail(errno);
        }
        if (r == 0) return Fail(EIO);
        *written += size_t(r);
    }
    return true;
}

bool FdIo::Read(uint64_t off, void* buf, size_t n, size_t* got, int fd) {
    *got = 0;
    if (!InWindow(off, n)) return Fail(EINVAL);
    auto* p = static_cast<uint8_t*>(buf);
    while (*got < n) {
        const ssize_t r = pread(fd < 0 ? m_fd : fd, p + *got, n - *got, off_t(m_base + off + *got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return Fail(errno);
        }
        if (r == 0) return Fail(EIO);
        *got += size_t(r);
    }
    return true;
}

bool FdIo::Zero(int fd, uint64_t off, uint64_t n) {
    if (!InWindow(off, n)) return Fail(EINVAL);
    if (!m_zeroOffload) {
        m_zeroingDetail = "the zeroing offload is turned off";
        return Fail(EOPNOTSUPP);
    }
    if (n == 0) return true;
    // On a regular file this punches a hole. On a block device it asks the device to zero
    // the range and keep its blocks: a loop device then marks its file's extents unwritten,
    // several times faster than freeing them (which also discards them on the disk below).
    // That call would fall back to the kernel writing zeros on a device without its own
    // zeroing, so the device's own word decides first, and without a write-zeroes command
    // the caller writes. A discard is no way to zeros: what discarded blocks read back as
    // is the device's choice.
    int mode = FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE;
    if (m_block) {
        if (!m_zeroingLimits) m_zeroingLimits = ZeroingLimitsOf(m_stat.st_rdev);
        if (m_zeroingLimits->writeZeroesBytes == 0) {
            m_zeroingDetail = "the device has no write-zeroes command (queue/write_zeroes_max_bytes is 0";
            m_zeroingDetail += m_zeroingLimits->discardBytes
                                   ? "; its discard leaves what the blocks read back to the device)"
                                   : ")";
            return Fail(EOPNOTSUPP);
        }
        mode = FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE;
        m_zeroingDetail = "the device's own write-zeroes, up to " +
                          BytesText(m_zeroingLimits->writeZeroesBytes) + " a command";
    } else {
        m_zeroingDetail = "holes punched in the image file";
    }
    if (fallocate(fd, mode, off_t(m_base + off), off_t(n)) == 0) return true;
    const int e = errno;
    m_zeroingDetail = std::string(m_block ? "the device's write-zeroes" : "punching holes") +
                      " failed: " + SystemErrorText(e);
    return Fail(e == EINVAL || e == ENOTTY || e == ENODEV ? EOPNOTSUPP : e);
}

bool FdIo::Sync(int fd, uint64_t off, uint64_t n) {
    if (!InWindow(off, n)) return Fail(EINVAL);
    if (sync_file_range(fd, off_t(m_base + off), off_t(n),
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) ==
        0)
        return true;
    return Fail(errno);
}

bool FdIo::Flush(int fd) {
    while (fdatasync(fd) != 0)
        if (errno != EINTR) return Fail(errno);
    return true;
}

int FdIo::Reopen(int flags) const {
    return open(("/proc/self/fd/" + std::to_string(m_fd)).c_str(), flags | O_CLOEXEC);
}

bool IsDriveKind(const struct stat& st) {
    return S_ISBLK(st.st_mode) || S_ISREG(st.st_mode);
}

bool OpenFd(const std::string& path, bool readOnly, FdIo* io, struct stat* st) {
    // Only block devices and regular files are drives. Anything else is refused before it is
    // opened: opening a FIFO for reading waits for a writer that may never come.
    struct stat before {};
    if (stat(path.c_str(), &before) != 0) return Fail(errno);
    if (!IsDriveKind(before)) return Fail(ENOTBLK);
    // O_NONBLOCK keeps the open itself from waiting, and lets a card reader without a card open
    // so that its missing medium shows as such (a length of 0) instead of as a failed open.
    const int fd = open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Fail(errno);
    // What was opened decides, not what the path named a moment ago.
    int e = 0;
    if (fstat(fd, st) != 0)
        e = errno;
    else if (!IsDriveKind(*st))
        e = ENOTBLK;
    else if (const int flags = fcntl(fd, F_GETFL); flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        e = errno;
    if (e != 0) {
        close(fd);
        return Fail(e);
    }
    io->m_fd = fd;
    io->m_path = path;
    io->m_stat = *st;
    io->m_block = S_ISBLK(st->st_mode);
    if (io->m_block) {
        uint64_t len = 0;
        int ss = 0;
        if (ioctl(fd, BLKGETSIZE64, &len) != 0 || ioctl(fd, BLKSSZGET, &ss) != 0) return Fail(errno);
        io->m_length = len;
        io->m_sectorBytes = uint32_t(ss);
    } else {
        io->m_length = uint64_t(st->st_size);
    }
    return true;
}

std::string Join(const std::vector<std::string>& parts, const char* separator) {
    std::string s;
    for (const std::string& p : parts) s += (s.empty() ? "" : separator) + p;
    return s;
}

}  // namespace qv::dev
