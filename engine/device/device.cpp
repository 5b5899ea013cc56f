#include "engine/device/device.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "engine/device/driveid.h"
#include "engine/device/error.h"
#include "engine/device/inuse.h"
#include "engine/device/mbr.h"
#include "engine/device/sectorsize.h"
#include "engine/device/signatures.h"
#include "engine/device/sysfs.h"
#include "engine/device/zerowriter.h"
#include "engine/text/tr.h"

namespace qv::dev {

namespace {

bool Fail(int code) {
    SetLastError(code);
    return false;
}

// Texts this file gives callers: refusals and what a failed table write left behind.
std::string KernelKeepsOldText(const std::string& drive, const std::string& failures) {
    return Format(
        Tr("The new partition table is on %1, but the kernel could not take it over (%2); the kernel keeps "
           "its old partitions until the drive is re-read or re-plugged"),
        drive, failures);
}
std::string PartialTableText(size_t written, size_t total) {
    return Format(Tr("the write stopped after %1 of %2 sectors of the new table"), written, total);
}
const char* const kUnflushedTableText =
    TrNoop("the new table was written but could not be flushed to the medium");
std::string SwapFileText(const std::string& path) {
    return Format(Tr("%1 is used as a swap file"), path);
}

// How long a table write without a held layout lock, and a volume's lock, wait for udev's brief
// shared lock to go.
constexpr int kShortLockWaitMs = 1000;

// Holds flock(LOCK_EX) on a whole-disk device or image while its table or a volume on it is
// written, the convention by which udev and other probers keep off a disk that is being changed.
// udev itself takes the lock only briefly, so a busy lock is retried until waitMs have passed.
class WholeDiskLock {
  public:
    WholeDiskLock(int fd, int waitMs) : m_fd(fd) {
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
    ~WholeDiskLock() {
        if (m_held) flock(m_fd, LOCK_UN);
    }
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

// Raw I/O on a file descriptor restricted to a window [base, base + length) of it.
class FdIo {
  public:
    ~FdIo() {
        if (m_fd >= 0) close(m_fd);
    }
    int m_fd = -1;
    bool m_block = false;
    bool m_zeroOffload = true;
    uint64_t m_base = 0;
    uint64_t m_length = 0;
    uint32_t m_sectorBytes = 512;
    std::string m_path;
    struct stat m_stat {};  // what was opened, for deciding by the file itself

    bool InWindow(uint64_t off, uint64_t n) const { return off <= m_length && n <= m_length - off; }

    bool Write(int fd, uint64_t off, const void* buf, size_t n, size_t* written) {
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
    bool Read(uint64_t off, void* buf, size_t n, size_t* got, int fd = -1) {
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
    std::optional<ZeroingLimits> m_zeroingLimits;  // block devices, once asked
    std::string m_zeroingDetail;

    bool Zero(int fd, uint64_t off, uint64_t n) {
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
    bool Sync(int fd, uint64_t off, uint64_t n) {
        if (!InWindow(off, n)) return Fail(EINVAL);
        if (sync_file_range(
                fd, off_t(m_base + off), off_t(n),
                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) == 0)
            return true;
        return Fail(errno);
    }
    // sync_file_range leaves the device's write cache and an image's block map alone; fdatasync
    // takes both (a block device's fsync ends with a cache flush).
    bool Flush(int fd) {
        while (fdatasync(fd) != 0)
            if (errno != EINTR) return Fail(errno);
        return true;
    }
    // A second descriptor of the very file this one opened, whatever its path names now.
    int Reopen(int flags) const {
        return open(("/proc/self/fd/" + std::to_string(m_fd)).c_str(), flags | O_CLOEXEC);
    }
};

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

// The partition type a whole-device file system is shown with.
uint8_t TypeOfFilesystem(const std::string& type, const std::string& version) {
    if (type == "vfat") return version == "FAT32" ? kTypeFat32Lba : version == "FAT16" ? kTypeFat16Big : 0x01;
    if (type == "ntfs" || type == "exfat") return kTypeNtfs;
    return 0x83;
}

// Asks libblkid whether the device holds a file system straight on it with no partition table.
bool ProbeWholeDisk(int fd, uint32_t sectorBytes, std::string* type, std::string* version) {
    // The probe reads a few dozen places near the start and the end of the drive one after
    // another, each a round trip to a cold cache (a block device's cache goes with its last
    // close; a loop device hands each read to its worker). Asking for both ends at once first
    // turns them into two requests that run side by side.
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) {
        uint64_t length = 0;
        if (ioctl(fd, BLKGETSIZE64, &length) == 0 && length > 0) {
            const uint64_t ends = std::min<uint64_t>(length, 1 << 20);
            posix_fadvise(fd, 0, off_t(ends), POSIX_FADV_WILLNEED);
            posix_fadvise(fd, off_t(length - ends), off_t(ends), POSIX_FADV_WILLNEED);
        }
    }
    blkid_probe pr = blkid_new_probe();
    if (!pr) return false;
    bool found = false;
    if (blkid_probe_set_device(pr, fd, 0, 0) == 0) {
        blkid_probe_set_sectorsize(pr, sectorBytes);
        blkid_probe_enable_superblocks(pr, 1);
        blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION);
        blkid_probe_enable_partitions(pr, 1);
        if (blkid_do_safeprobe(pr) == 0) {
            const char* t = nullptr;
            const char* v = nullptr;
            if (blkid_probe_lookup_value(pr, "TYPE", &t, nullptr) == 0 &&
                blkid_probe_lookup_value(pr, "PTTYPE", nullptr, nullptr) != 0) {
                *type = t;
                if (blkid_probe_lookup_value(pr, "VERSION", &v, nullptr) == 0) *version = v;
                found = true;
            }
        }
    }
    blkid_free_probe(pr);
    return found;
}

// Where a layout wants the kernel's partitions, by Linux partition number.
struct WantedPartition {
    int number;
    uint64_t start, length;
};

std::vector<WantedPartition> WantedPartitions(const DriveLayoutInformation& layout, uint32_t sectorBytes) {
    std::vector<WantedPartition> want;
    // Entries read at the wrong sector size name other bytes than their partitions': the kernel
    // must not be given them.
    if (layout.Kind == LayoutKind::WholeDiskFilesystem || layout.Kind == LayoutKind::WrongSectorSize)
        return want;
    std::vector<WantedPartition> containers;
    for (uint32_t i = 0; i < layout.PartitionCount && i < uint32_t(kLayoutEntries); ++i) {
        const PartitionInformation& p = layout.PartitionEntry[i];
        if (i < 4 && IsContainerType(p.PartitionType) && p.StartingOffset > 0 && p.PartitionLength > 0) {
            // The extended partition gets a node too, as the kernel's own table parser makes it:
            // its first two 512-byte sectors, or its first sector where sectors are larger. It
            // keeps mkfs off the container and is what lsblk and partx expect to find.
            const uint64_t length =
                std::min(uint64_t(p.PartitionLength), uint64_t(std::max(sectorBytes, 1024u)));
            containers.push_back({int(i) + 1, uint64_t(p.StartingOffset), length});
            continue;
        }
        const int n = LinuxPartitionNumber(layout, int(i));
        if (n > 0) want.push_back({n, uint64_t(p.StartingOffset), uint64_t(p.PartitionLength)});
    }
    for (WantedPartition c : containers) {
        // The kernel refuses to be told of partitions that overlap: a logical drive that starts
        // right after its extended boot record keeps the container's node to the bytes before it.
        for (const WantedPartition& w : want)
            if (w.start > c.start && w.start < c.start + c.length) c.length = w.start - c.start;
        want.push_back(c);
    }
    return want;
}

bool Matches(const WantedPartition& w, const KernelPartition& k) {
    return w.number == k.number && w.start == k.startBytes && w.length == k.lengthBytes;
}

// The kernel partitions a layout makes the kernel drop: those it does not hold as they are.
std::vector<KernelPartition> PartitionsToDrop(const DriveLayoutInformation& layout, uint32_t sectorBytes,
                                              const std::vector<KernelPartition>& have) {
    const std::vector<WantedPartition> want = WantedPartitions(layout, sectorBytes);
    std::vector<KernelPartition> drop;
    for (const KernelPartition& k : have)
        if (std::none_of(want.begin(), want.end(), [&](const WantedPartition& w) { return Matches(w, k); }))
            drop.push_back(k);
    return drop;
}

std::string Join(const std::vector<std::string>& parts) {
    std::string s;
    for (const std::string& p : parts) s += (s.empty() ? "" : "; ") + p;
    return s;
}

// 0, or the errno of the failed request.
int Blkpg(int fd, int op, int number, uint64_t start, uint64_t length) {
    blkpg_partition part{};
    part.start = static_cast<long long>(start);
    part.length = static_cast<long long>(length);
    part.pno = number;
    blkpg_ioctl_arg arg{op, 0, sizeof part, &part};
    return ioctl(fd, BLKPG, &arg) == 0 ? 0 : errno;
}

class SystemDrive final : public Drive {
  public:
    FdIo m_io;
    OpenOptions m_options;
    std::string m_layoutError;
    bool m_tableWritten = false;
    std::unique_ptr<WholeDiskLock> m_layoutLock;

    const std::string& Path() const override { return m_io.m_path; }
    uint64_t LengthBytes() const override { return m_io.m_length; }
    uint32_t SectorBytes() const override { return m_io.m_sectorBytes; }
    DriveKey Key() const override { return DriveKeyOfFd(m_io.m_fd); }
    bool WriteAt(uint64_t off, const void* buf, size_t n, size_t* written) override {
        if (m_options.readOnly) return Fail(EBADF);
        std::unique_ptr<WholeDiskLock> own;
        if (!m_layoutLock) {
            own = std::make_unique<WholeDiskLock>(m_io.m_fd, kShortLockWaitMs);
            if (!own->Held()) return Fail(own->Error());
        }
        return m_io.Write(m_io.m_fd, off, buf, n, written);
    }
    bool ReadAt(uint64_t off, void* buf, size_t n, size_t* got) override {
        return m_io.Read(off, buf, n, got);
    }
    bool ZeroRange(uint64_t off, uint64_t n) override { return m_io.Zero(m_io.m_fd, off, n); }
    bool SyncRange(uint64_t off, uint64_t n) override { return m_io.Sync(m_io.m_fd, off, n); }
    bool Flush() override { return m_io.Flush(m_io.m_fd); }

    // The capacity check's I/O: a second descriptor opened O_DIRECT on first use; -1 when the
    // target refuses direct I/O, which then goes through the cache (see Drive::ReadDirect).
    int m_directFd = -2;
    ~SystemDrive() override {
        if (m_directFd >= 0) close(m_directFd);
    }
    int DirectFd() {
        if (m_directFd == -2) {
            m_directFd = m_io.Reopen((m_options.readOnly ? O_RDONLY : O_RDWR) | O_DIRECT);
            if (m_directFd < 0) m_directFd = -1;
        }
        return m_directFd;
    }
    std::string Identity() const override { return DriveIdentityOf(m_io.m_stat, m_io.m_length); }
    bool ReadDirect(uint64_t off, void* buf, size_t n, size_t* got) override {
        const int fd = DirectFd();
        if (fd < 0 && m_io.InWindow(off, n))
            posix_fadvise(m_io.m_fd, off_t(off), off_t(n), POSIX_FADV_DONTNEED);
        return m_io.Read(off, buf, n, got, fd);
    }
    bool WriteDirect(uint64_t off, const void* buf, size_t n, size_t* written) override {
        *written = 0;
        if (m_options.readOnly) return Fail(EBADF);
        std::unique_ptr<WholeDiskLock> own;
        if (!m_layoutLock) {
            own = std::make_unique<WholeDiskLock>(m_io.m_fd, kShortLockWaitMs);
            if (!own->Held()) return Fail(own->Error());
        }
        const int fd = DirectFd();
        if (fd >= 0) return m_io.Write(fd, off, buf, n, written);
        return m_io.Write(m_io.m_fd, off, buf, n, written) && m_io.Sync(m_io.m_fd, off, n);
    }

    // The sysfs name of the whole disk this descriptor opened; empty for an image file.
    std::string DiskName() const { return m_io.m_block ? BlockNameOf(m_io.m_stat.st_rdev) : std::string(); }
    std::string DiskNode() const {
        const std::string name = DiskName();
        return name.empty() ? m_io.m_path : "/dev/" + name;
    }

    bool GetGeometry(DiskGeometry* g) override {
        *g = DiskGeometry{};
        // A removable drive without a medium reports no length: that is "no medium".
        if (m_io.m_length == 0) return Fail(ENOMEDIUM);
        uint32_t heads = 255, sectors = 63;
        if (m_io.m_block) {
            hd_geometry hg{};
            if (ioctl(m_io.m_fd, HDIO_GETGEO, &hg) == 0 && hg.heads != 0 && hg.sectors != 0) {
                heads = hg.heads;
                sectors = hg.sectors;
            }
        }
        g->TracksPerCylinder = heads;
        g->SectorsPerTrack = sectors;
        g->BytesPerSector = m_io.m_sectorBytes;
        g->MediaType = 12;
        if (m_io.m_block) {
            const std::string name = DiskName();
            if (!name.empty() && BlockAttribute(name, "removable") == "1") g->MediaType = 11;
        }
        g->Cylinders = int64_t(m_io.m_length / (uint64_t(heads) * sectors * m_io.m_sectorBytes));
        return true;
    }

    bool GetLayout(DriveLayoutInformation* out) override {
        *out = DriveLayoutInformation{};
        out->Kind = LayoutKind::Unreadable;
        if (m_io.m_length < m_io.m_sectorBytes) return Fail(ENOMEDIUM);
        std::string type, version;
        if (ProbeWholeDisk(m_io.m_fd, m_io.m_sectorBytes, &type, &version)) {
            out->PartitionCount = 4;
            PartitionInformation& p = out->PartitionEntry[0];
            p.StartingOffset = 0;
            p.PartitionLength = int64_t(m_io.m_length);
            p.PartitionNumber = 1;
            p.PartitionType = TypeOfFilesystem(type, version);
            p.RecognizedPartition = true;
            std::snprintf(out->WholeDiskFilesystem, sizeof out->WholeDiskFilesystem, "%s", type.c_str());
            out->Kind = LayoutKind::WholeDiskFilesystem;
            MarkWrittenSize(out);
            return true;
        }
        const int rc = DecodeMbr(SectorReaderOf(), m_io.m_sectorBytes, m_io.m_length, out);
        if (rc != 0) {
            const int e = LastError() != 0 && rc == EIO ? LastError() : rc;
            // A chain followed at the wrong sector size may run anywhere; what the drive was
            // written with still shows in its primary entries.
            out->Kind = LayoutKind::Mbr;
            MarkWrittenSize(out);
            if (out->Kind == LayoutKind::WrongSectorSize) return true;
            out->Kind = LayoutKind::Unreadable;
            return Fail(e);
        }
        MarkWrittenSize(out);
        return true;
    }

    // Compares what the table and the volumes say about the sector size with the drive's: a drive
    // read at another size than it was written with is marked, and nothing plans on its entries.
    void MarkWrittenSize(DriveLayoutInformation* out) {
        const ByteReader read = [this](uint64_t offset, uint8_t* buf, size_t n) {
            size_t got = 0;
            return m_io.Read(offset, buf, n, &got);
        };
        const uint32_t written = WrittenSectorBytes(read, m_io.m_sectorBytes, m_io.m_length, out->Kind);
        if (written == 0) return;
        out->Kind = LayoutKind::WrongSectorSize;
        out->WrittenSectorBytes = written;
    }

    const std::string& LayoutError() const override { return m_layoutError; }
    bool TableWritten() const override { return m_tableWritten; }

    bool LockLayout(int waitMs) override {
        if (m_layoutLock) return true;
        auto lock = std::make_unique<WholeDiskLock>(m_io.m_fd, waitMs);
        if (!lock->Held()) return Fail(lock->Error());
        m_layoutLock = std::move(lock);
        return true;
    }
    void UnlockLayout() override { m_layoutLock.reset(); }

    // The drive's sectors as the MBR codec reads them.
    SectorReader SectorReaderOf() {
        return [this](uint64_t lba, uint8_t* buf) {
            size_t got = 0;
            return m_io.Read(lba * m_io.m_sectorBytes, buf, m_io.m_sectorBytes, &got);
        };
    }

    bool SetLayout(const DriveLayoutInformation& layout) override {
        m_layoutError.clear();
        m_tableWritten = false;
        if (m_options.readOnly) return Fail(EBADF);
        // Everything from reading the old sector 0 to telling the kernel happens under the lock:
        // the caller's, when it holds one for its whole read-plan-write, else our own.
        std::unique_ptr<WholeDiskLock> own;
        if (!m_layoutLock) {
            own = std::make_unique<WholeDiskLock>(m_io.m_fd, kShortLockWaitMs);
            if (!own->Held()) return Fail(own->Error());
        }
        DiskGeometry g;
        if (!GetGeometry(&g)) return false;
        // Keep the boot code of a real MBR; a sector 0 that belonged to a file system or to
        // nothing is not carried into the new table.
        std::vector<uint8_t> old(m_io.m_sectorBytes);
        size_t got = 0;
        if (!m_io.Read(0, old.data(), old.size(), &got)) return false;
        DriveLayoutInformation current;
        const bool readable = GetLayout(&current);
        // Whatever the caller planned, a table never goes onto a drive read at the wrong sector
        // size: its partitions lie elsewhere than any entry computed here says.
        if (readable && current.Kind == LayoutKind::WrongSectorSize) {
            m_layoutError = WrongSectorSizeText(current);
            return Fail(EINVAL);
        }
        const bool keepBootCode = old[510] == 0x55 && old[511] == 0xAA && readable &&
                                  current.Kind != LayoutKind::WholeDiskFilesystem;
        std::vector<SectorWrite> writes;
        // The encoder reads the drive too: it orders the writes and adds what must be cleared.
        if (!EncodeMbr(layout, m_io.m_sectorBytes, m_io.m_length, g, keepBootCode ? old.data() : nullptr,
                       &writes, &m_layoutError, SectorReaderOf()))
            return Fail(EINVAL);

        if (m_tableWriteHook && !writes.empty() && !m_tableWriteHook(writes)) return Fail(ECANCELED);
        // In the order given: the encoder orders the sectors so that every prefix of the writes
        // leaves the old table or the new one.
        for (size_t i = 0; i < writes.size(); ++i) {
            const SectorWrite& w = writes[i];
            size_t written = 0;
            if (!m_io.Write(m_io.m_fd, w.lba * m_io.m_sectorBytes, w.bytes.data(), w.bytes.size(),
                            &written)) {
                const int e = LastError();
                if (i > 0 || written > 0) m_layoutError = PartialTableText(i, writes.size());
                return Fail(e);
            }
            // The order only holds against a power failure if each sector is on the medium before
            // the next is written: a drive's write cache may otherwise reorder them.
            if (i + 1 < writes.size() && !m_io.Flush(m_io.m_fd)) {
                const int e = LastError();
                m_layoutError = PartialTableText(i + 1, writes.size());
                return Fail(e);
            }
        }
        if (!m_io.Flush(m_io.m_fd)) {
            const int e = LastError();
            m_layoutError = Tr(kUnflushedTableText);
            return Fail(e);
        }
        if (m_io.m_block) return TellKernel(layout);
        return true;
    }

    bool UpdateKernel() override {
        if (!m_io.m_block) return true;
        DriveLayoutInformation layout;
        const bool mbr =
            GetLayout(&layout) && (layout.Kind == LayoutKind::Mbr || layout.Kind == LayoutKind::Empty);
        if (mbr) return TellKernel(layout);
        // A GPT table given back, or a file system on the whole drive: the kernel reads it itself.
        return ioctl(m_io.m_fd, BLKRRPART) == 0 || Fail(errno);
    }

    // Brings the kernel's partitions in line with the table just written: partitions that
    // changed or went are removed, new ones added, each with its exact byte extent. The table
    // is on the disk by now, so a failure here says so.
    bool TellKernel(const DriveLayoutInformation& layout) {
        const std::string name = DiskName();
        const std::vector<KernelPartition> have = KernelPartitions(name);
        bool blkpgWorks = true;
        int error = 0;
        std::vector<std::string> failures;
        const auto failed = [&](int e, const std::string& what) {
            if (e == 0) return;
            if (e == ENOTTY || e == EINVAL) {
                blkpgWorks = false;
                return;
            }
            if (error == 0) error = e;
            failures.push_back(what + ": " + SystemErrorText(e));
        };
        for (const KernelPartition& k : PartitionsToDrop(layout, m_io.m_sectorBytes, have))
            failed(Blkpg(m_io.m_fd, BLKPG_DEL_PARTITION, k.number, 0, 0), Format(Tr("dropping %1"), k.node));
        for (const WantedPartition& w : WantedPartitions(layout, m_io.m_sectorBytes)) {
            if (std::any_of(have.begin(), have.end(),
                            [&](const KernelPartition& k) { return Matches(w, k); }))
                continue;
            failed(Blkpg(m_io.m_fd, BLKPG_ADD_PARTITION, w.number, w.start, w.length),
                   Format(Tr("adding partition %1 at byte %2"), w.number, w.start));
        }
        if (!blkpgWorks && ioctl(m_io.m_fd, BLKRRPART) != 0) {
            const int e = errno;
            if (error == 0) error = e;
            failures.push_back(Format(Tr("re-reading the table: %1"), SystemErrorText(e)));
        }
        if (failures.empty()) return true;
        m_tableWritten = true;
        m_layoutError = KernelKeepsOldText(DiskNode(), Join(failures));
        return Fail(error);
    }

    int AddMissingPartitions(int waitMs) override {
        if (!m_io.m_block || m_options.readOnly) return 0;
        std::unique_ptr<WholeDiskLock> own;
        if (!m_layoutLock) {
            own = std::make_unique<WholeDiskLock>(m_io.m_fd, waitMs);
            if (!own->Held()) return 0;
        }
        DriveLayoutInformation layout;
        if (!GetLayout(&layout)) return 0;
        const std::vector<KernelPartition> have = KernelPartitions(DiskName());
        int added = 0;
        for (const WantedPartition& w : WantedPartitions(layout, m_io.m_sectorBytes)) {
            // A number the kernel uses for another extent, or an extent that overlaps one of
            // its partitions, is a stale kernel view that only a table write may replace.
            const bool taken = std::any_of(have.begin(), have.end(), [&](const KernelPartition& k) {
                return k.number == w.number ||
                       (k.startBytes < w.start + w.length && w.start < k.startBytes + k.lengthBytes);
            });
            if (!taken && Blkpg(m_io.m_fd, BLKPG_ADD_PARTITION, w.number, w.start, w.length) == 0) ++added;
        }
        return added;
    }

    std::string InUse() override {
        if (!m_io.m_block) {
            if (IsSwapFile(m_io.m_stat)) return SwapFileText(m_io.m_path);
            return Join(LoopsInUse(m_io.m_stat, 0, UINT64_MAX));
        }
        const std::string name = DiskName();
        const std::vector<KernelPartition> parts = KernelPartitions(name);
        // Named users first (a mount, swap, a holder of a partition or of the disk), then an
        // exclusive claim on the whole disk, which any claim on a partition also blocks.
        for (const KernelPartition& p : parts) {
            const std::string use = BlockDeviceUse(p.node, p.devno, false);
            if (!use.empty()) return use;
        }
        const std::string use = BlockDeviceUse(DiskNode(), m_io.m_stat.st_rdev, false);
        if (!use.empty()) return use;
        // A loop device that reads from this disk or one of its partitions, and is in use.
        std::vector<std::string> loops = LoopsInUse(m_io.m_stat, 0, UINT64_MAX);
        for (const KernelPartition& p : parts) {
            struct stat st {};
            st.st_mode = S_IFBLK;
            st.st_rdev = p.devno;
            for (const std::string& l : LoopsInUse(st, 0, UINT64_MAX)) loops.push_back(l);
        }
        // When this disk is itself a loop device: another loop device over the same bytes of its
        // file, and in use.
        struct stat backing {};
        uint64_t offset = 0;
        if (BackingOfLoop(name, &backing, &offset))
            for (const std::string& l : LoopsInUse(backing, offset, m_io.m_length, name)) loops.push_back(l);
        return Join(loops);
    }

    std::string PartitionsInUse(const DriveLayoutInformation& layout) override {
        if (!m_io.m_block) return {};
        std::vector<std::string> uses;
        for (const KernelPartition& k :
             PartitionsToDrop(layout, m_io.m_sectorBytes, KernelPartitions(DiskName()))) {
            const std::string use = BlockDeviceUse(k.node, k.devno, true);
            if (!use.empty()) uses.push_back(use);
        }
        return Join(uses);
    }
};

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

std::string NotADriveText(const std::string& path) {
    return Format(Tr("%1 is neither a block device nor a disk image file"), path);
}

std::string CanonicalPath(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(path, ec);
    return ec ? path : real.string();
}

std::unique_ptr<Drive> OpenDriveDevice(const std::string& path, const OpenOptions& options) {
    auto d = std::make_unique<SystemDrive>();
    struct stat st {};
    if (!OpenFd(path, options.readOnly, &d->m_io, &st)) return nullptr;
    d->m_options = options;
    d->m_io.m_zeroOffload = options.zeroOffload;
    if (!d->m_io.m_block) d->m_io.m_sectorBytes = options.imageSectorBytes;
    return d;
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
