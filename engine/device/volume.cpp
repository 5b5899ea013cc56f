// One volume: a partition node, a whole disk or a window onto an image file; its exclusive lock,
// its writes (direct where the target takes them), reading back from the medium, and libblkid's
// signatures in it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/device/device.h"
#include "engine/device/error.h"
#include "engine/device/inuse.h"
#include "engine/device/probe.h"
#include "engine/device/rawio.h"
#include "engine/device/sysfs.h"
#include "engine/device/zerowriter.h"

namespace qv::dev {

namespace {

class SystemVolume final : public Volume {
  public:
    FdIo m_io;
    std::string m_volumePath;  // as asked for ("\\.\E:")
    std::string m_drivePath;
    std::string m_lockNode;  // block volumes: the node an exclusive open claims
    int m_exclFd = -1;
    int m_directFd = -2;   // opened with O_DIRECT on first use; -1 when the target refuses it
    std::string m_target;  // the node or image file behind the volume
    int m_diskFd = -1;     // the whole disk, for its flock while we write
    std::unique_ptr<WholeDiskLock> m_diskLock;
    bool m_rangeLocked = false;
    std::string m_lockError;
    uint64_t m_startOnDrive = 0;
    uint64_t m_pendingOffset = 0;  // the chunk whose write-back the next WriteThrough waits for
    uint64_t m_pendingBytes = 0;
    int m_backingFd = -2;  // a loop device's backing file, for DropCached; -1 when there is none
    uint64_t m_backingOffset = 0;
    std::string m_zeroingDetail;

    ~SystemVolume() override {
        Unlock();
        if (m_directFd >= 0) close(m_directFd);
        if (m_backingFd >= 0) close(m_backingFd);
    }

    // A block device is written with direct I/O and caches nothing of ours, but a loop device
    // hands the writes to its backing file's page cache: that is the cache to trim.
    void DropCached(uint64_t off, uint64_t n) override {
        if (!m_io.m_block) {
            posix_fadvise(m_io.m_fd, off_t(m_io.m_base + off), off_t(n), POSIX_FADV_DONTNEED);
            return;
        }
        if (m_backingFd == -2) m_backingFd = OpenLoopBacking();
        if (m_backingFd >= 0)
            posix_fadvise(m_backingFd, off_t(m_backingOffset + m_startOnDrive + off), off_t(n),
                          POSIX_FADV_DONTNEED);
    }

    // The backing file of the loop device this volume lies on, opened read-only and only when it
    // is the very file the loop device reads (by device and inode); else -1.
    int OpenLoopBacking() {
        struct stat disk {};
        if (m_drivePath != m_target && (stat(m_drivePath.c_str(), &disk) != 0 || !S_ISBLK(disk.st_mode)))
            return -1;
        const std::string name = BlockNameOf(m_drivePath == m_target ? m_io.m_stat.st_rdev : disk.st_rdev);
        if (name.rfind("loop", 0) != 0) return -1;
        for (const LoopDevice& loop : LoopDevices()) {
            if (loop.name != name || loop.backingRdev != 0) continue;
            const int fd = open(loop.backing.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            struct stat st {};
            if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == loop.backingDev &&
                st.st_ino == loop.backingIno) {
                m_backingOffset = loop.offsetBytes;
                return fd;
            }
            if (fd >= 0) close(fd);
        }
        return -1;
    }

    bool WriteThrough(uint64_t off, const void* buf, size_t n, size_t* written) override {
        // The data-area pass must neither flood memory nor let the bar run ahead of the disk.
        // A block device takes the chunk with direct I/O. An image file writes through the page
        // cache, starts the chunk's write-back at once and waits for the chunk before it, which
        // keeps the disk busy while the next chunk is handed over (measured faster than direct
        // I/O on ext4); the bar then trails the disk by at most one chunk.
        if (m_io.m_block && DirectFdFor(off, buf, n) >= 0)
            return m_io.Write(m_directFd, off, buf, n, written);
        if (!m_io.Write(WriteFd(), off, buf, n, written)) return false;
        if (m_io.m_block) return m_io.Sync(WriteFd(), off, n);
        sync_file_range(WriteFd(), off_t(m_io.m_base + off), off_t(n), SYNC_FILE_RANGE_WRITE);
        const bool ok = m_pendingBytes == 0 || m_io.Sync(WriteFd(), m_pendingOffset, m_pendingBytes);
        m_pendingOffset = off;
        m_pendingBytes = n;
        return ok;
    }

    // The direct-I/O descriptor when this write can use it, else -1. Opened on first use; a target that
    // refuses direct I/O is never asked again.
    int DirectFdFor(uint64_t off, const void* buf, size_t n) {
        // A block device takes direct I/O in whole logical sectors from a page-aligned buffer.
        const uint64_t align = m_io.m_sectorBytes;
        const bool aligned = m_io.m_block && reinterpret_cast<uintptr_t>(buf) % 4096 == 0 &&
                             (m_io.m_base + off) % align == 0 && n % align == 0;
        if (!aligned) return -1;
        return DirectFd();
    }
    // The descriptor opened with O_DIRECT, on first use; -1 where the target refuses it (a file
    // system without direct I/O, a volume opened for reading only).
    int DirectFd() {
        if (m_directFd == -2) {
            m_directFd = m_io.Reopen(O_RDWR | O_DIRECT);
            if (m_directFd < 0) m_directFd = -1;
        }
        return m_directFd;
    }

    // The data area's zeros go straight to the medium, several large pieces in flight: through
    // the page cache every byte would be copied there first, and written back, and dropped again.
    // A file system that takes no direct I/O gets them through the cache, each piece written back
    // and dropped as it goes.
    bool WriteZeros(uint64_t off, uint64_t n, const ZeroProgress& onDone) override {
        if (!m_io.InWindow(off, n)) return Fail(EINVAL);
        if (const int fd = DirectFd(); fd >= 0) {
            DirectZeroTarget t;
            t.directFd = fd;
            t.cachedFd = WriteFd();
            t.base = m_io.m_base;
            t.length = m_io.m_length;
            if (m_io.m_block) {
                if (m_backingFd == -2) m_backingFd = OpenLoopBacking();
                t.flushFd = m_backingFd;
                t.flushBase = m_backingOffset + m_startOnDrive;
                t.flushName = "the loop device's file";
            }
            switch (WriteZerosDirect(t, off, n, onDone, &m_zeroingDetail)) {
                case DirectZeros::Done:
                case DirectZeros::Stopped:
                    return true;
                case DirectZeros::Failed:
                    return false;
                case DirectZeros::Refused:
                    close(m_directFd);
                    m_directFd = -1;
                    break;
            }
        }
        m_zeroingDetail =
            "zeros written through the page cache (the target takes no direct I/O), each piece "
            "written back and dropped from the cache as it goes";
        return WriteZerosInChunks(off, n, uint64_t(8) << 20, onDone);
    }
    std::string ZeroingDetail() const override { return m_zeroingDetail; }

    // Reads past the page cache: with direct I/O in whole 4 KiB blocks (a multiple of every
    // logical block size), else, where the target takes none, after the cache has let go of the
    // range (the format flushed it first; a file system without direct I/O, such as tmpfs, holds
    // its files in that very cache, which is then the medium).
    bool ReadFromMedium(uint64_t off, void* buf, size_t n, size_t* got) override {
        *got = 0;
        if (!m_io.InWindow(off, n)) return Fail(EINVAL);
        if (n == 0) return true;
        if (const int fd = DirectFd(); fd >= 0) {
            constexpr uint64_t kBlock = 4096;
            const uint64_t from = (m_io.m_base + off) / kBlock * kBlock;
            const uint64_t to = (m_io.m_base + off + n + kBlock - 1) / kBlock * kBlock;
            void* bounce = std::aligned_alloc(kBlock, size_t(to - from));
            if (!bounce) return Fail(ENOMEM);
            uint64_t have = 0;
            int e = 0;
            while (from + have < to) {
                const ssize_t r = pread(fd, static_cast<uint8_t*>(bounce) + have, size_t(to - from - have),
                                        off_t(from + have));
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) {
                    e = r < 0 ? errno : 0;
                    break;
                }
                have += uint64_t(r);
            }
            const uint64_t skip = m_io.m_base + off - from;
            if (e != EINVAL) {
                // A medium that ends early (a file cut short) lacks what was written there.
                *got = size_t(std::min<uint64_t>(n, have > skip ? have - skip : 0));
                std::memcpy(buf, static_cast<uint8_t*>(bounce) + skip, *got);
                std::free(bounce);
                if (e != 0) return Fail(e);
                return *got == n ? true : Fail(EIO);
            }
            std::free(bounce);
        }
        posix_fadvise(m_io.m_fd, off_t(m_io.m_base + off), off_t(n), POSIX_FADV_DONTNEED);
        return m_io.Read(off, buf, n, got);
    }

    int WriteFd() const { return m_exclFd >= 0 ? m_exclFd : m_io.m_fd; }
    const std::string& Path() const override { return m_volumePath; }
    uint64_t LengthBytes() const override { return m_io.m_length; }
    uint32_t SectorBytes() const override { return m_io.m_sectorBytes; }
    const std::string& DrivePath() const override { return m_drivePath; }
    uint64_t StartOnDrive() const override { return m_startOnDrive; }
    bool WriteAt(uint64_t off, const void* buf, size_t n, size_t* written) override {
        // Bulk writes to a block device (the FAT chunks) bypass its page cache as dd's direct
        // writes do; the kernel writes back any cached page of the range before it.
        if (m_io.m_block && n >= 65536 && DirectFdFor(off, buf, n) >= 0)
            return m_io.Write(m_directFd, off, buf, n, written);
        return m_io.Write(WriteFd(), off, buf, n, written);
    }
    bool ReadAt(uint64_t off, void* buf, size_t n, size_t* got) override {
        return m_io.Read(off, buf, n, got);
    }
    bool ZeroRange(uint64_t off, uint64_t n) override {
        const bool zeroed = m_io.Zero(WriteFd(), off, n);
        m_zeroingDetail = m_io.m_zeroingDetail;
        return zeroed;
    }
    bool SyncRange(uint64_t off, uint64_t n) override { return m_io.Sync(WriteFd(), off, n); }
    // One fdatasync covers the direct writes too: on a block device it ends with the flush of the
    // device's write cache, whichever descriptor wrote.
    bool Flush() override { return m_io.Flush(WriteFd()); }
    const std::string& LockError() const override { return m_lockError; }

    // The loop devices over any part of this volume that are in use, and a swap file it lies in.
    std::string LoopUse() const {
        std::vector<std::string> uses;
        if (m_io.m_block) {
            uses = LoopsInUse(m_io.m_stat, 0, m_io.m_length);
            struct stat disk {};
            if (m_drivePath != m_target && stat(m_drivePath.c_str(), &disk) == 0 && S_ISBLK(disk.st_mode))
                for (const std::string& u : LoopsInUse(disk, m_startOnDrive, m_io.m_length))
                    uses.push_back(u);
            // A volume on a loop device: another loop device over the same bytes of its file.
            const std::string loop =
                BlockNameOf(m_drivePath == m_target ? m_io.m_stat.st_rdev : disk.st_rdev);
            struct stat backing {};
            uint64_t offset = 0;
            if (!loop.empty() && BackingOfLoop(loop, &backing, &offset))
                for (const std::string& u : LoopsInUse(backing, offset + m_startOnDrive, m_io.m_length, loop))
                    uses.push_back(u);
        } else {
            if (IsSwapFile(m_io.m_stat)) uses.push_back(SwapFileText(m_target));
            for (const std::string& u : LoopsInUse(m_io.m_stat, m_io.m_base, m_io.m_length))
                uses.push_back(u);
        }
        return Join(uses);
    }

    // libblkid works on the volume's window of the descriptor; its erasing writes go through the
    // same page cache as ours, and the final flush covers them.
    bool ListSignatures(std::vector<VolumeSignature>* out) override {
        return ListSignaturesAt(m_io.m_fd, m_io.m_base, m_io.m_length, m_io.m_sectorBytes, out);
    }
    bool WipeSignatures(const std::string& keep, int* wiped) override {
        return WipeSignaturesAt(WriteFd(), m_io.m_base, m_io.m_length, m_io.m_sectorBytes, keep, wiped);
    }

    bool Lock() override {
        m_lockError.clear();
        if (m_exclFd >= 0 || m_rangeLocked) return true;
        if (m_io.m_block) {
            // An exclusive open fails while the kernel has the volume mounted or someone else
            // holds it exclusively: the busy-volume case.
            const int fd = open(m_lockNode.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
            if (fd < 0) {
                const int e = errno;
                if (e == EBUSY) m_lockError = BlockDeviceUse(m_lockNode, m_io.m_stat.st_rdev, false);
                return Fail(e);
            }
            m_exclFd = fd;
        } else {
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            fl.l_start = off_t(m_io.m_base);
            fl.l_len = off_t(m_io.m_length);
            if (fcntl(m_io.m_fd, F_OFD_SETLK, &fl) != 0)
                return Fail(errno == EAGAIN || errno == EACCES ? EBUSY : errno);
            m_rangeLocked = true;
        }
        // Nobody may be using the bytes through a loop device either: a file system mounted from
        // a loop device over an image would be destroyed under its feet.
        m_lockError = LoopUse();
        if (!m_lockError.empty()) {
            Unlock();
            return Fail(EBUSY);
        }
        // The lock goes on the whole disk, or on the very image file this volume opened.
        m_diskFd =
            m_drivePath == m_target ? m_io.Reopen(O_RDONLY) : open(m_drivePath.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_diskFd >= 0) {
            m_diskLock = std::make_unique<WholeDiskLock>(m_diskFd, kShortLockWaitMs);
            if (!m_diskLock->Held()) {
                const int e = m_diskLock->Error();
                Unlock();
                return Fail(e);
            }
        }
        return true;
    }

    bool Unlock() override {
        m_diskLock.reset();
        if (m_diskFd >= 0) close(m_diskFd);
        m_diskFd = -1;
        if (m_exclFd >= 0) close(m_exclFd);
        m_exclFd = -1;
        if (m_rangeLocked) {
            struct flock fl {};
            fl.l_type = F_UNLCK;
            fl.l_whence = SEEK_SET;
            fl.l_start = off_t(m_io.m_base);
            fl.l_len = off_t(m_io.m_length);
            fcntl(m_io.m_fd, F_OFD_SETLK, &fl);
            m_rangeLocked = false;
        }
        return true;
    }
};

}  // namespace

bool Device::WriteZeros(uint64_t offset, uint64_t n, const ZeroProgress& onDone) {
    return WriteZerosInChunks(offset, n, uint64_t(1) << 20, onDone);
}

bool Device::WriteZerosInChunks(uint64_t offset, uint64_t n, uint64_t chunkBytes,
                                const ZeroProgress& onDone) {
    void* buf = std::aligned_alloc(4096, size_t(chunkBytes));
    if (!buf) return Fail(ENOMEM);
    std::memset(buf, 0, size_t(chunkBytes));
    bool ok = true;
    for (uint64_t done = 0; done < n;) {
        const uint64_t bytes = std::min(chunkBytes, n - done);
        size_t written = 0;
        if (!WriteThrough(offset + done, buf, size_t(bytes), &written) || written != bytes) {
            if (LastError() == 0) SetLastError(EIO);
            ok = false;
            break;
        }
        DropCached(offset + done, bytes);
        done += bytes;
        if (!onDone(done)) break;
    }
    std::free(buf);
    return ok;
}

namespace {

// Opens target as a volume: a block device (a partition, or a whole disk) or an image file, the
// window [startBytes, startBytes + lengthBytes) of it when lengthBytes is given.
std::unique_ptr<SystemVolume> OpenVolumeTarget(const std::string& target, const std::string& shownPath,
                                               const OpenOptions& options, uint32_t imageSectorBytes) {
    auto v = std::make_unique<SystemVolume>();
    v->m_volumePath = shownPath;
    struct stat st {};
    if (!OpenFd(target, options.readOnly, &v->m_io, &st)) return nullptr;
    v->m_target = target;
    if (options.readOnly) v->m_directFd = -1;
    v->m_io.m_zeroOffload = options.zeroOffload;
    if (v->m_io.m_block) {
        v->m_lockNode = target;
        std::string disk;
        if (const auto part = PartitionOfNode(target, &disk)) {
            v->m_drivePath = "/dev/" + disk;
            v->m_io.m_base = 0;
            v->m_startOnDrive = part->startBytes;
        } else {
            v->m_drivePath = target;
        }
    } else {
        v->m_drivePath = target;
        v->m_io.m_sectorBytes = imageSectorBytes;
    }
    return v;
}

}  // namespace

std::unique_ptr<Volume> OpenVolumeDevice(const std::string& path, const OpenOptions& options) {
    return OpenVolumeTarget(path, path, options, options.imageSectorBytes);
}

std::unique_ptr<Volume> OpenVolumeAt(const VolumeLocation& where, const OpenOptions& options) {
    const auto stale = [] {
        SetLastError(ESTALE);
        return nullptr;
    };
    if (!where.Known()) return stale();
    if (!where.node.empty()) {
        // The node names whatever the kernel put there: it must still be this drive's partition
        // (or the whole drive) with exactly these bytes.
        auto v = OpenVolumeTarget(where.node, where.node, options, where.imageSectorBytes);
        if (!v) return nullptr;
        if (!v->m_io.m_block || v->m_io.m_length != where.lengthBytes ||
            v->m_startOnDrive != where.startBytes)
            return stale();
        const DriveKey drive =
            v->m_drivePath == v->m_target ? DriveKeyOfFd(v->m_io.m_fd) : DriveKeyOf(v->m_drivePath);
        if (!(drive == where.drive)) return stale();
        return v;
    }
    // A volume inside an image file: a window onto its extent, and nothing outside it.
    auto v = OpenVolumeTarget(where.drivePath, where.drivePath, options, where.imageSectorBytes);
    if (!v) return nullptr;
    if (v->m_io.m_block || !(DriveKeyOfFd(v->m_io.m_fd) == where.drive)) return stale();
    if (where.startBytes > v->m_io.m_length || where.lengthBytes > v->m_io.m_length - where.startBytes) {
        SetLastError(ENXIO);
        return nullptr;
    }
    v->m_io.m_base = where.startBytes;
    v->m_io.m_length = where.lengthBytes;
    v->m_startOnDrive = where.startBytes;
    return v;
}

}  // namespace qv::dev
