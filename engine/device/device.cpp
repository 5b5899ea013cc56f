#include "engine/device/device.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "engine/device/error.h"
#include "engine/device/letters.h"
#include "engine/device/mbr.h"
#include "engine/device/signatures.h"
#include "engine/device/sysfs.h"

namespace qv::dev {

namespace {

bool Fail(int code) {
    SetLastError(code);
    return false;
}

// Holds flock(LOCK_EX) on a whole-disk device or image while its table or a volume on it is
// written, the convention by which udev and other probers keep off a disk that is being changed.
// udev itself takes the lock only briefly, so a busy lock is retried for a moment.
class WholeDiskLock {
  public:
    explicit WholeDiskLock(int fd) : m_fd(fd) {
        for (int i = 0; i < 50; ++i) {
            if (flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
                m_held = true;
                return;
            }
            if (errno != EWOULDBLOCK) break;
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
    bool Read(uint64_t off, void* buf, size_t n, size_t* got) {
        *got = 0;
        if (!InWindow(off, n)) return Fail(EINVAL);
        auto* p = static_cast<uint8_t*>(buf);
        while (*got < n) {
            const ssize_t r = pread(m_fd, p + *got, n - *got, off_t(m_base + off + *got));
            if (r < 0) {
                if (errno == EINTR) continue;
                return Fail(errno);
            }
            if (r == 0) return Fail(EIO);
            *got += size_t(r);
        }
        return true;
    }
    bool Zero(int fd, uint64_t off, uint64_t n) {
        if (!InWindow(off, n)) return Fail(EINVAL);
        if (!m_zeroOffload) return Fail(EOPNOTSUPP);
        if (n == 0) return true;
        // On a regular file this punches a hole; on a block device the same call asks for the
        // device's own zeroing without the kernel's fallback of writing zeros.
        if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(m_base + off), off_t(n)) == 0)
            return true;
        const int e = errno;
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
};

bool OpenFd(const std::string& path, bool readOnly, FdIo* io, struct stat* st) {
    const int fd = open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd < 0) return Fail(errno);
    if (fstat(fd, st) != 0 || (!S_ISBLK(st->st_mode) && !S_ISREG(st->st_mode))) {
        const int e = errno ? errno : ENODEV;
        close(fd);
        return Fail(S_ISBLK(st->st_mode) || S_ISREG(st->st_mode) ? e : ENODEV);
    }
    io->m_fd = fd;
    io->m_path = path;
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

class SystemDrive final : public Drive {
  public:
    FdIo m_io;
    OpenOptions m_options;
    std::string m_layoutError;

    const std::string& Path() const override { return m_io.m_path; }
    uint64_t LengthBytes() const override { return m_io.m_length; }
    uint32_t SectorBytes() const override { return m_io.m_sectorBytes; }
    bool WriteAt(uint64_t off, const void* buf, size_t n, size_t* written) override {
        if (m_options.readOnly) return Fail(EBADF);
        WholeDiskLock lock(m_io.m_fd);
        if (!lock.Held()) return Fail(lock.Error());
        return m_io.Write(m_io.m_fd, off, buf, n, written);
    }
    bool ReadAt(uint64_t off, void* buf, size_t n, size_t* got) override {
        return m_io.Read(off, buf, n, got);
    }
    bool ZeroRange(uint64_t off, uint64_t n) override { return m_io.Zero(m_io.m_fd, off, n); }
    bool SyncRange(uint64_t off, uint64_t n) override { return m_io.Sync(m_io.m_fd, off, n); }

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
            const std::string name = BlockName(m_io.m_path);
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
            return true;
        }
        const int rc = DecodeMbr(SectorReaderOf(), m_io.m_sectorBytes, m_io.m_length, out);
        if (rc != 0) return Fail(LastError() != 0 && rc == EIO ? LastError() : rc);
        return true;
    }

    const std::string& LayoutError() const override { return m_layoutError; }

    // The drive's sectors as the MBR codec reads them.
    SectorReader SectorReaderOf() {
        return [this](uint64_t lba, uint8_t* buf) {
            size_t got = 0;
            return m_io.Read(lba * m_io.m_sectorBytes, buf, m_io.m_sectorBytes, &got);
        };
    }

    bool SetLayout(const DriveLayoutInformation& layout) override {
        m_layoutError.clear();
        if (m_options.readOnly) return Fail(EBADF);
        DiskGeometry g;
        if (!GetGeometry(&g)) return false;
        // Keep the boot code of a real MBR; a sector 0 that belonged to a file system or to
        // nothing is not carried into the new table.
        std::vector<uint8_t> old(m_io.m_sectorBytes);
        size_t got = 0;
        if (!m_io.Read(0, old.data(), old.size(), &got)) return false;
        DriveLayoutInformation current;
        const bool keepBootCode = old[510] == 0x55 && old[511] == 0xAA && GetLayout(&current) &&
                                  current.WholeDiskFilesystem[0] == '\0';
        std::vector<SectorWrite> writes;
        // The encoder reads the drive too: it orders the writes and adds what must be cleared.
        if (!EncodeMbr(layout, m_io.m_sectorBytes, m_io.m_length, g, keepBootCode ? old.data() : nullptr,
                       &writes, &m_layoutError, SectorReaderOf()))
            return Fail(EINVAL);

        WholeDiskLock lock(m_io.m_fd);
        if (!lock.Held()) return Fail(lock.Error());
        for (const SectorWrite& w : writes) {
            size_t written = 0;
            if (!m_io.Write(m_io.m_fd, w.lba * m_io.m_sectorBytes, w.bytes.data(), w.bytes.size(), &written))
                return false;
        }
        if (fdatasync(m_io.m_fd) != 0) return Fail(errno);
        if (m_io.m_block) return TellKernel(layout);
        return true;
    }

    // Brings the kernel's partitions in line with the table just written: partitions that
    // changed or went are removed, new ones added, each with its exact byte extent.
    bool TellKernel(const DriveLayoutInformation& layout) {
        struct Want {
            int number;
            uint64_t start, length;
        };
        std::vector<Want> want;
        for (uint32_t i = 0; i < layout.PartitionCount; ++i) {
            const int n = LinuxPartitionNumber(layout, int(i));
            if (n > 0)
                want.push_back({n, uint64_t(layout.PartitionEntry[i].StartingOffset),
                                uint64_t(layout.PartitionEntry[i].PartitionLength)});
        }
        const std::string name = BlockName(m_io.m_path);
        const std::vector<KernelPartition> have = KernelPartitions(name);
        bool blkpgWorks = true;
        int error = 0;
        for (const KernelPartition& k : have) {
            bool keep = false;
            for (const Want& w : want)
                keep |= w.number == k.number && w.start == k.startBytes && w.length == k.lengthBytes;
            if (keep) continue;
            blkpg_partition part{};
            part.pno = k.number;
            blkpg_ioctl_arg arg{BLKPG_DEL_PARTITION, 0, sizeof part, &part};
            if (ioctl(m_io.m_fd, BLKPG, &arg) != 0) {
                if (errno == ENOTTY || errno == EINVAL)
                    blkpgWorks = false;
                else if (error == 0)
                    error = errno;
            }
        }
        for (const Want& w : want) {
            bool present = false;
            for (const KernelPartition& k : have)
                present |= w.number == k.number && w.start == k.startBytes && w.length == k.lengthBytes;
            if (present) continue;
            blkpg_partition part{};
            part.start = static_cast<long long>(w.start);
            part.length = static_cast<long long>(w.length);
            part.pno = w.number;
            blkpg_ioctl_arg arg{BLKPG_ADD_PARTITION, 0, sizeof part, &part};
            if (ioctl(m_io.m_fd, BLKPG, &arg) != 0) {
                if (errno == ENOTTY || errno == EINVAL)
                    blkpgWorks = false;
                else if (error == 0)
                    error = errno;
            }
        }
        if (!blkpgWorks && ioctl(m_io.m_fd, BLKRRPART) != 0 && error == 0) error = errno;
        return error == 0 ? true : Fail(error);
    }

    bool HasMountedFilesystem() override {
        std::vector<dev_t> mine;
        std::vector<std::string> disks;
        if (m_io.m_block) {
            disks.push_back(BlockName(m_io.m_path));
        } else {
            // An image can be in use through a loop device that a file system is mounted from.
            std::error_code ec;
            const auto real = std::filesystem::canonical(m_io.m_path, ec);
            for (const std::string& node : WholeDiskNodes()) {
                const std::string n = node.substr(5);
                if (n.rfind("loop", 0) == 0 && !ec && BlockAttribute(n, "loop/backing_file") == real.string())
                    disks.push_back(n);
            }
        }
        for (const std::string& d : disks) {
            struct stat st {};
            if (stat(("/dev/" + d).c_str(), &st) == 0) mine.push_back(st.st_rdev);
            for (const KernelPartition& p : KernelPartitions(d)) mine.push_back(p.devno);
        }
        for (dev_t m : MountedDevices())
            for (dev_t d : mine)
                if (m == d) return true;
        return false;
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
    uint64_t m_startOnDrive = 0;
    uint64_t m_pendingOffset = 0;  // the chunk whose write-back the next WriteThrough waits for
    uint64_t m_pendingBytes = 0;

    ~SystemVolume() override {
        Unlock();
        if (m_directFd >= 0) close(m_directFd);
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
        if (m_directFd == -2) {
            m_directFd = open(m_target.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
            if (m_directFd < 0) m_directFd = -1;
        }
        return m_directFd;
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
    bool ZeroRange(uint64_t off, uint64_t n) override { return m_io.Zero(WriteFd(), off, n); }
    bool SyncRange(uint64_t off, uint64_t n) override { return m_io.Sync(WriteFd(), off, n); }

    // libblkid works on the volume's window of the descriptor; its erasing writes go through the
    // same page cache as ours, and the final flush covers them.
    bool ListSignatures(std::vector<VolumeSignature>* out) override {
        return ListSignaturesAt(m_io.m_fd, m_io.m_base, m_io.m_length, m_io.m_sectorBytes, out);
    }
    bool WipeSignatures(const std::string& keep) override {
        return WipeSignaturesAt(WriteFd(), m_io.m_base, m_io.m_length, m_io.m_sectorBytes, keep);
    }

    bool Lock() override {
        if (m_exclFd >= 0 || m_rangeLocked) return true;
        if (m_io.m_block) {
            // An exclusive open fails while the kernel has the volume mounted or someone else
            // holds it exclusively: the busy-volume case.
            const int fd = open(m_lockNode.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
            if (fd < 0) return Fail(errno);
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
        m_diskFd = open(m_drivePath.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_diskFd >= 0) {
            m_diskLock = std::make_unique<WholeDiskLock>(m_diskFd);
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

std::unique_ptr<Drive> OpenDriveDevice(const std::string& path, const OpenOptions& options) {
    auto d = std::make_unique<SystemDrive>();
    struct stat st {};
    if (!OpenFd(path, options.readOnly, &d->m_io, &st)) return nullptr;
    d->m_options = options;
    d->m_io.m_zeroOffload = options.zeroOffload;
    if (!d->m_io.m_block) d->m_io.m_sectorBytes = options.imageSectorBytes;
    return d;
}

std::unique_ptr<Volume> OpenVolumeDevice(const std::string& path, const OpenOptions& options) {
    auto v = std::make_unique<SystemVolume>();
    v->m_volumePath = path;
    std::string target = path;
    uint32_t imageSectorBytes = options.imageSectorBytes;
    std::optional<VolumeEntry> entry;
    if (const char letter = LetterOfPath(path)) {
        entry = LetterTable::Instance().Lookup(letter);
        if (!entry) {
            SetLastError(ENOENT);
            return nullptr;
        }
        target = entry->node.empty() ? entry->drivePath : entry->node;
        imageSectorBytes = entry->imageSectorBytes;
    }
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
        if (entry && entry->node.empty()) {
            // A volume inside an image file: a window onto its extent, and nothing outside it.
            if (entry->startBytes + entry->lengthBytes > v->m_io.m_length) {
                SetLastError(ENXIO);
                return nullptr;
            }
            v->m_io.m_base = entry->startBytes;
            v->m_io.m_length = entry->lengthBytes;
            v->m_startOnDrive = entry->startBytes;
        }
    }
    return v;
}

}  // namespace qv::dev
