// The whole drive: a block device or an image file, its geometry and table, the table write in
// its safe order under the whole-disk lock, and what keeps it from being changed.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "engine/device/device.h"
#include "engine/device/driveid.h"
#include "engine/device/error.h"
#include "engine/device/inuse.h"
#include "engine/device/kernelupdate.h"
#include "engine/device/mbr.h"
#include "engine/device/probe.h"
#include "engine/device/rawio.h"
#include "engine/device/sectorsize.h"
#include "engine/device/sysfs.h"
#include "engine/text/tr.h"

namespace qv::dev {

namespace {

// What a failed table write left behind.
std::string PartialTableText(size_t written, size_t total) {
    return Format(Tr("the write stopped after %1 of %2 sectors of the new table"), written, total);
}
const char* const kUnflushedTableText =
    TrNoop("the new table was written but could not be flushed to the medium");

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
        auto read = DecodeMbr(SectorReaderOf(), m_io.m_sectorBytes, m_io.m_length);
        if (!read) {
            const int rc = read.error().code;
            const int e = LastError() != 0 && rc == EIO ? LastError() : rc;
            *out = read.error().asRead;
            // A chain followed at the wrong sector size may run anywhere; what the drive was
            // written with still shows in its primary entries.
            out->Kind = LayoutKind::Mbr;
            MarkWrittenSize(out);
            if (out->Kind == LayoutKind::WrongSectorSize) return true;
            out->Kind = LayoutKind::Unreadable;
            return Fail(e);
        }
        *out = std::move(read).value();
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

    // The sectors a table write puts on the drive, in the order written: read under the lock
    // the caller holds (SetLayout's own, or a dry run's).
    bool EncodeLayout(const DriveLayoutInformation& layout, std::vector<SectorWrite>* writes) {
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
        // The encoder reads the drive too: it orders the writes and adds what must be cleared.
        auto encoded = EncodeMbr(layout, m_io.m_sectorBytes, m_io.m_length, g,
                                 keepBootCode ? old.data() : nullptr, SectorReaderOf());
        if (!encoded) {
            m_layoutError = encoded.error().Message();
            return Fail(EINVAL);
        }
        *writes = std::move(encoded).value();
        return true;
    }

    bool LayoutWrites(const DriveLayoutInformation& layout, std::vector<SectorWrite>* writes) override {
        m_layoutError.clear();
        return EncodeLayout(layout, writes);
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
        std::vector<SectorWrite> writes;
        if (!EncodeLayout(layout, &writes)) return false;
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
        if (ioctl(m_io.m_fd, BLKRRPART) == 0) return true;
        // A device that takes no partitions (a loop device set up without partition scanning)
        // refuses with EINVAL: the kernel keeps none for it, so there is nothing to tell.
        return errno == EINVAL || Fail(errno);
    }

    // The table is on the disk by now, so a failure to tell the kernel says so.
    bool TellKernel(const DriveLayoutInformation& layout) {
        const Status told = dev::TellKernel(m_io.m_fd, DiskName(), DiskNode(), layout, m_io.m_sectorBytes);
        if (told) return true;
        m_layoutError = told.error().Message();
        m_tableWritten = true;
        return Fail(told.error().code);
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
        return AddMissingKernelPartitions(m_io.m_fd, DiskName(), layout, m_io.m_sectorBytes);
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

}  // namespace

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

}  // namespace qv::dev
