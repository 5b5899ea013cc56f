// The FAT32 format writer: FormatPartition finds the partition's volume, StartFormat builds the
// boot sector, locks the volume and runs the writers, each named after the structure it writes.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/device/error.h"
#include "engine/device/sectorsize.h"
#include "engine/physicaldisk.h"
#include "engine/text/tr.h"

namespace qv {

namespace {

const char kWipeFailedText[] = "Error in erasing the old signatures in the volume";
const char* const kSignaturesLeftText = TrNoop(
    "The FAT32 file system was written, but the volume still carries other signatures, so other "
    "programs may not recognise it: %1");
const char* const kReadBackText = TrNoop(
    "The FAT32 file system was written, but the medium does not give it back as it was written: "
    "the volume holds no usable file system");

// A zero-filled buffer owned by the writer that allocates it, released on every path.
class ZeroBuffer {
  public:
    // Page-aligned, so that the data area can be written with direct I/O.
    explicit ZeroBuffer(size_t n)
        : m_size(n), m_data(static_cast<uint8_t*>(std::aligned_alloc(4096, (n + 4095) / 4096 * 4096))) {
        if (m_data) std::memset(m_data, 0, n);
    }
    ~ZeroBuffer() { std::free(m_data); }
    ZeroBuffer(const ZeroBuffer&) = delete;
    ZeroBuffer& operator=(const ZeroBuffer&) = delete;
    uint8_t* data() { return m_data; }
    size_t size() const { return m_size; }
    explicit operator bool() const { return m_data != nullptr; }

  private:
    size_t m_size;
    uint8_t* m_data;
};

}  // namespace

int CPhysicalDisk::FormatPartition(const dev::VolumeLocation& volumePath, const std::string& label,
                                   int entryIndex, bool quick, ProgressSink* progress, StatusSink* notify,
                                   uint32_t clusterBytes) {
    m_hWndNotify = notify;
    if (!m_hDevice) {
        Warn(Tr("No drive is open"));
        return 1;
    }
    dev::DiskGeometry geometry{};
    if (!m_hDevice->GetGeometry(&geometry)) {
        Warn("Error in IOCTL_DISK_GET_DRIVE_GEOMETRY");
        return 1;
    }
    dev::DriveLayoutInformation layout{};
    if (!m_hDevice->GetLayout(&layout)) {
        ShowSystemError(dev::LastError());
        Warn("Error in IOCTL_DISK_GET_DRIVE_LAYOUT");
        return 1;
    }
    if (layout.Kind == dev::LayoutKind::Gpt || layout.Kind == dev::LayoutKind::WrongSectorSize) {
        Warn(Format(Tr("Cannot format the partition: %1. Nothing was written."),
                    layout.Kind == dev::LayoutKind::Gpt ? std::string(Tr(kGptDriveText))
                                                        : dev::WrongSectorSizeText(layout)));
        return 1;
    }
    // The index comes from the map's slot code; one that names no partition of this layout
    // would format from an empty entry: refuse before anything is touched.
    if (entryIndex < 0 || uint32_t(entryIndex) >= layout.PartitionCount ||
        layout.PartitionEntry[entryIndex].PartitionLength <= 0 ||
        dev::IsContainerType(layout.PartitionEntry[entryIndex].PartitionType)) {
        Warn(Format(Tr("The partition entry %1 is not a partition of this drive's layout"), entryIndex));
        return 1;
    }
    const dev::PartitionInformation partition = layout.PartitionEntry[entryIndex];
    const std::string drivePath = m_hDevice->Path();
    const dev::DriveKey drive = m_hDevice->Key();
    m_hDevice.reset();

    // The volume must be exactly the partition of the entry, on this very drive: a name that
    // moved to another volume in the meantime must never be formatted.
    const std::string shown = volumePath.node.empty() ? volumePath.drivePath : volumePath.node;
    if (!(volumePath.drive == drive) || volumePath.startBytes != uint64_t(partition.StartingOffset) ||
        volumePath.lengthBytes != uint64_t(partition.PartitionLength)) {
        Warn(
            Format(Tr("The volume %1 is not the partition of entry %2 on %3"), shown, entryIndex, drivePath));
        Warn("Error in StartFormat");
        return 1;
    }
    std::unique_ptr<dev::Volume> volume = m_pProvider->OpenVolume(volumePath);
    if (!volume) {
        ShowSystemError(dev::LastError());
        Warn("Error in CreateFile " + shown);
        return 1;
    }
    if (StartFormat(*volume, label, &partition, &geometry, quick, clusterBytes, progress) != 0) {
        Warn("Error in StartFormat");
        return 1;
    }
    return 0;
}

int CPhysicalDisk::StartFormat(dev::Volume& volume, const std::string& label,
                               const dev::PartitionInformation* partition, const dev::DiskGeometry* geometry,
                               bool quick, uint32_t clusterBytes, ProgressSink* progress) {
    Fat32Input in;
    in.partitionBytes = uint64_t(partition->PartitionLength);
    in.hiddenSectors = partition->HiddenSectors;
    in.bytesPerSector = geometry->BytesPerSector;
    in.sectorsPerTrack = geometry->SectorsPerTrack & 0xFFFF;
    in.heads = geometry->TracksPerCylinder & 0xFFFF;
    in.clusterBytes = clusterBytes;
    in.volumeId = MakeVolumeId(NowUtc());
    if (auto encoded = EncodeVolumeLabel(label)) {
        in.labelBytes = std::move(encoded).value();
    } else {
        Warn(encoded.error().Message());
        return 1;
    }
    if (in.partitionBytes > volume.LengthBytes()) {
        Warn(Tr("The partition is larger than the volume that holds it"));
        return 1;
    }
    if (in.bytesPerSector == 0 || in.bytesPerSector != volume.SectorBytes()) {
        Warn(Tr("The drive's sector size does not match the volume's"));
        return 1;
    }
    const auto built = BuildBootSector(in);
    if (!built) {
        Warn(built.error().Message());
        return 1;
    }
    const Fat32BootSector& bs = *built;

    if (!volume.Lock()) {
        ShowSystemError(dev::LastError());
        if (!volume.LockError().empty()) Warn(volume.LockError());
        Warn("FSCTL_LOCK_VOLUME failed!");
        return 1;
    }
    if (m_bDryRun) {
        // Every check of the real run has held, the volume's lock included: say what would go where.
        std::vector<dev::VolumeSignature> found;
        std::vector<std::string> old;
        if (volume.ListSignatures(&found))
            for (const dev::VolumeSignature& f : found) old.push_back(f.type);
        m_dryRunReport = DescribeFat32Writes(bs, quick, old);
        volume.Unlock();
        return 0;
    }
    m_written.clear();
    m_bClearingStopped = false;
    // A quick format's structures are saved before its first write, so that `undo` can give the
    // old file system back; the data area it leaves alone holds the files.
    JournalRecord record;
    std::unique_ptr<JournalSource> journal;
    if (m_bJournal && quick) journal = BeginFormatJournal(volume, bs, &record);
    // What the volume held before keeps its signatures where the FAT32 layout writes nothing (an
    // ext4 superblock in the reserved sectors, RAID metadata at the end): beside the new boot
    // sector, readers would take the volume for two things at once. Their magic goes first, and
    // reaches the medium before the boot sector is written, so that whenever the format ends (a
    // kill, a power cut) the volume holds the old file system, nothing, or the new one.
    int wiped = 0;
    if (!volume.WipeSignatures("", &wiped)) {
        ShowSystemError(dev::LastError());
        Warn(kWipeFailedText);
        return 1;
    }
    if (wiped > 0 && !volume.Flush()) {
        ShowSystemError(dev::LastError());
        Warn("Error in flushing the volume");
        return 1;
    }
    if (Fat32WriteBootSector(volume, &bs) != 0) {
        Warn("Fat32WriteBootSector() failed!");
        return 1;
    }
    if (Fat32WriteFsInfo(volume, &bs) != 0) {
        Warn("Fat32WriteFsInfo() failed!");
        return 1;
    }
    if (Fat32WriteFAT(volume, &bs, 0) != 0) {
        Warn("Fat32WriteFAT()1 failed!");
        return 1;
    }
    if (Fat32WriteFAT(volume, &bs, bs.fatSize32) != 0) {
        Warn("Fat32WriteFAT()2 failed!");
        return 1;
    }
    if (Fat32WriteRootDirectory(volume, &bs) != 0) {
        Warn("Fat32WriteRootDirectory() failed!");
        return 1;
    }
    if (!quick) {
        // The file system reaches the medium before the long clearing starts: stopped, killed or
        // cut off during it, the volume holds a complete file system.
        if (!volume.Flush()) {
            ShowSystemError(dev::LastError());
            Warn("Error in flushing the volume");
            return 1;
        }
        if (m_hWndNotify) m_hWndNotify->SetStatusText(Tr("Initialising the data area"));
        if (Fat32WriteDataSector(volume, &bs, progress) != 0) {
            Warn("Fat32WriteDataSector() failed!");
            return 1;
        }
    }
    // Linux keeps raw writes to an image or a partition in its page cache, and a drive keeps them
    // in its write cache; the file system is only on the medium, and the format only finished,
    // once both have been flushed (and an image file's block map with them).
    if (!volume.Flush()) {
        ShowSystemError(dev::LastError());
        Warn("Error in flushing the volume");
        return 1;
    }
    // A flush that succeeded says the medium took the bytes, not that it keeps them where they
    // were written: a loop device whose file was cut short meanwhile, or a drive that drops
    // writes, flushes happily. Only reading them back from the medium tells.
    if (ReadBack(volume) != 0) {
        Warn(Tr(kReadBackText));
        return 1;
    }
    if (journal && !record.Commit(*journal))
        Warn(Tr(
            "The format is done, but its record in the journal could not be finished: it cannot be undone."));
    // The new file system must be the only thing libblkid finds.
    std::vector<dev::VolumeSignature> found;
    if (volume.ListSignatures(&found) && !(found.size() == 1 && found[0].type == "vfat")) {
        std::string names;
        for (const dev::VolumeSignature& f : found) names += (names.empty() ? "" : ", ") + f.type;
        Warn(
            Format(Tr(kSignaturesLeftText), names.empty() ? std::string(Tr("none, not even FAT32")) : names));
        return 1;
    }
    volume.Unlock();
    return 0;
}

std::unique_ptr<JournalSource> CPhysicalDisk::BeginFormatJournal(dev::Volume& volume,
                                                                 const Fat32BootSector& bs,
                                                                 JournalRecord* record) {
    // The drive the volume lies on names the change; an image file that is one bare volume is its
    // own drive.
    dev::OpenOptions options;
    options.readOnly = true;
    options.imageSectorBytes = volume.SectorBytes();
    const auto drive = dev::OpenDriveDevice(volume.DrivePath(), options);
    if (!drive) {
        Warn(Format(Tr("This change cannot be undone: %1."), dev::SystemErrorText(dev::LastError())));
        return nullptr;
    }
    const Fat32Geometry g = GeometryOf(bs);
    const uint64_t b = g.bytesPerSector, start = volume.StartOnDrive();
    const uint64_t fats = uint64_t(bs.reservedSectors) * b, clusterBytes = uint64_t(g.sectorsPerCluster) * b;
    const uint64_t root = (g.firstDataSector + uint64_t(bs.rootCluster - 2) * g.sectorsPerCluster) * b;
    // In the order the format writes them: the boot sectors and FSInfo, the FATs, the root folder.
    const std::vector<JournalExtent> extents = {
        {start, fats}, {start + fats, uint64_t(bs.numFats) * bs.fatSize32 * b}, {start + root, clusterBytes}};
    auto source =
        std::make_unique<JournalSource>(JournalSource{volume, start, drive->Identity(), drive->Path()});
    // What the FATs will hold is known now (the first entries of each, every cluster free), so
    // their checksums need no read-back after the format: at 2 TiB that is half a GiB.
    std::vector<uint8_t> first(b, 0);
    PutFirstFatEntries(first.data());
    JournalZerosBut fatsAfter{1, {}};
    for (uint32_t i = 0; i < bs.numFats; ++i)
        fatsAfter.pieces.emplace_back(uint64_t(i) * bs.fatSize32 * b, first);
    if (const auto begun = record->Begin(*source, "format", extents, {}, {}, {fatsAfter}); !begun) {
        Warn(Format(Tr("This change cannot be undone: %1."), begun.error().Message()));
        return nullptr;
    }
    return source;
}

void CPhysicalDisk::Written(const char* what, uint64_t offset, const uint8_t* bytes, size_t n) {
    m_written.push_back({what, offset, std::vector<uint8_t>(bytes, bytes + n)});
}

int CPhysicalDisk::ReadBack(dev::Volume& volume) {
    // Pieces that lie close together are read in one request: each direct read is a round trip to
    // the disk, and the boot sector, FSInfo and the backup share the first 4 KiB.
    constexpr uint64_t kJoinGapBytes = 64 * 1024;
    std::vector<const WrittenPiece*> order;
    for (const WrittenPiece& w : m_written) order.push_back(&w);
    std::sort(order.begin(), order.end(),
              [](const WrittenPiece* a, const WrittenPiece* b) { return a->offset < b->offset; });
    std::vector<uint8_t> got;
    for (size_t i = 0; i < order.size();) {
        const uint64_t from = order[i]->offset;
        uint64_t to = from + order[i]->bytes.size();
        size_t j = i + 1;
        for (; j < order.size() && order[j]->offset <= to + kJoinGapBytes; ++j)
            to = std::max<uint64_t>(to, order[j]->offset + order[j]->bytes.size());
        got.assign(size_t(to - from), 0);
        size_t n = 0;
        if (!volume.ReadFromMedium(from, got.data(), got.size(), &n)) {
            ShowSystemError(dev::LastError() ? dev::LastError() : EIO);
            Warn(std::string("Error in reading back the ") + order[i]->what + " at byte " +
                 std::to_string(order[i]->offset));
            return 1;
        }
        for (; i < j; ++i) {
            const WrittenPiece& w = *order[i];
            if (std::memcmp(got.data() + (w.offset - from), w.bytes.data(), w.bytes.size()) != 0) {
                Warn(std::string("The ") + w.what + " at byte " + std::to_string(w.offset) +
                     " reads back otherwise than it was written");
                return 1;
            }
        }
    }
    std::string what;
    for (const WrittenPiece& w : m_written) what += (what.empty() ? "" : ", ") + std::string(w.what);
    Detail("Read back from the medium as written: " + what);
    return 0;
}

bool CPhysicalDisk::Seek(dev::Volume& volume, uint64_t offset) {
    if (offset <= volume.LengthBytes()) return true;
    dev::SetLastError(EINVAL);
    return false;
}

int CPhysicalDisk::Fat32WriteBootSector(dev::Volume& volume, const Fat32BootSector* bs) {
    // On drives with sectors larger than 512 bytes the record is written as a whole sector.
    const uint32_t bps = bs->bytesPerSector;
    ZeroBuffer buf(std::max<uint32_t>(bps, 512));
    if (!buf) {
        ShowSystemError(ENOMEM);
        Warn("Fat32WriteBootSector#LocalAlloc Failed");
        return 1;
    }
    std::memcpy(buf.data(), bs, sizeof *bs);
    size_t written = 0;
    if (!Seek(volume, 0)) {
        ShowSystemError(dev::LastError());
        Warn("Fat32WriteBootSector#SetFilePointer1 Failed");
        return 1;
    }
    if (!volume.WriteAt(0, buf.data(), buf.size(), &written) || written != buf.size()) {
        ShowSystemError(dev::LastError() ? dev::LastError() : EIO);
        Warn("Fat32WriteBootSector#WriteFile1 Failed");
        return 1;
    }
    Written("boot sector", 0, buf.data(), buf.size());
    if (bs->backupBootSector != 0) {
        // The backup lies where the boot sector says: sector 6, counted in the drive's sectors.
        const uint64_t offset = uint64_t(bs->backupBootSector) * bps;
        if (!Seek(volume, offset)) {
            ShowSystemError(dev::LastError());
            Warn("Fat32WriteBootSector#SetFilePointer2 Failed");
            return 1;
        }
        if (!volume.WriteAt(offset, buf.data(), buf.size(), &written) || written != buf.size()) {
            ShowSystemError(dev::LastError() ? dev::LastError() : EIO);
            Warn("Fat32WriteBootSector#WriteFile2 Failed");
            return 1;
        }
        Written("backup boot sector", offset, buf.data(), buf.size());
    }
    return 0;
}

int CPhysicalDisk::Fat32WriteFsInfo(dev::Volume& volume, const Fat32BootSector* bs) {
    const uint32_t bps = bs->bytesPerSector;
    ZeroBuffer buf(bps);
    if (!buf) {
        ShowSystemError(ENOMEM);
        Warn("Fat32WriteFsInfo#LocalAlloc Failed");
        return 1;
    }
    const std::vector<uint8_t> sector = MakeFsInfoSector(bps);
    std::memcpy(buf.data(), sector.data(), bps);
    const uint64_t offset = uint64_t(bs->fsInfoSector) * bps;
    if (!Seek(volume, offset)) {
        ShowSystemError(dev::LastError());
        Warn("Fat32WriteFsInfo#SetFilePointer Failed");
        return 1;
    }
    size_t written = 0;
    if (!volume.WriteAt(offset, buf.data(), bps, &written) || written != bps) {
        ShowSystemError(dev::LastError() ? dev::LastError() : EIO);
        Warn("Fat32WriteFsInfo#WriteFile Failed");
        return 1;
    }
    Written("FSInfo sector", offset, buf.data(), bps);
    return 0;
}

int CPhysicalDisk::Fat32WriteFAT(dev::Volume& volume, const Fat32BootSector* bs, uint32_t startSector) {
    const uint32_t bps = bs->bytesPerSector;
    ZeroBuffer buf(65536);
    if (!buf) {
        ShowSystemError(ENOMEM);
        Warn("Fat32WriteFAT#LocalAlloc Failed");
        return 1;
    }
    const uint64_t fatStart = (uint64_t(bs->reservedSectors) + startSector) * bps;
    PutFirstFatEntries(buf.data());
    if (!Seek(volume, fatStart)) {
        ShowSystemError(dev::LastError());
        Warn("Fat32WriteFAT#SetFilePointer1 Failed");
        return 1;
    }
    size_t written = 0;
    if (!volume.WriteAt(fatStart, buf.data(), bps, &written) || written != bps) {
        ShowSystemError(dev::LastError() ? dev::LastError() : EIO);
        Warn("Fat32WriteFAT#WriteFile1 Failed");
        return 1;
    }
    Written("first sector of a FAT", fatStart, buf.data(), bps);
    std::memset(buf.data(), 0, 12);
    if (bs->fatSize32 > 1)
        Written("last sector of a FAT", fatStart + uint64_t(bs->fatSize32 - 1) * bps, buf.data(), bps);

    // The rest of the FAT is zeros: where the target can zero a range without writing it, that
    // is all it takes; otherwise it is written in 64 KiB chunks.
    const uint64_t restStart = fatStart + bps;
    const uint64_t restBytes = uint64_t(bs->fatSize32 - 1) * bps;
    if (restBytes == 0 || volume.ZeroRange(restStart, restBytes)) return 0;

    const uint64_t chunkSectors = 65536 / bps;
    for (uint64_t s = 1; s < bs->fatSize32; s += chunkSectors) {
        const uint64_t n = std::min<uint64_t>(chunkSectors, bs->fatSize32 - s);
        const uint64_t offset = fatStart + s * bps;
        if (!Seek(volume, offset)) {
            ShowSystemError(dev::LastError());
            Warn("Fat32WriteFAT#SetFilePointer2 Failed");
            return 1;
        }
        // A short write leaves a stale tail in the FAT: a corrupt file system, so it fails too.
        if (!volume.WriteAt(offset, buf.data(), n * bps, &written) || written != n * bps) {
            ShowSystemError(dev::LastError() ? dev::LastError() : EIO);
            Warn("Fat32WriteFAT#WriteFile2 Failed");
            return 1;
        }
    }
    return 0;
}

int CPhysicalDisk::Fat32WriteRootDirectory(dev::Volume& volume, const Fat32BootSector* bs) {
    const Fat32Geometry g = GeometryOf(*bs);
    const size_t clusterBytes = size_t(g.sectorsPerCluster) * g.bytesPerSector;
    ZeroBuffer buf(clusterBytes);
    if (!buf) {
        ShowSystemError(ENOMEM);
        Warn("Fat32WriteRootDirectory#LocalAlloc Failed");
        return 1;
    }
    if (std::memcmp(bs->volumeLabel, "NO NAME", 7) != 0) {
        const SystemTime now = NowUtc();
        uint16_t date = 0x0021, time = 0;  // 1980-01-01 00:00 where the clock cannot be expressed
        const bool validClock = now.month >= 1 && now.month <= 12 && now.day >= 1 && now.day <= 31 &&
                                now.hour >= 0 && now.hour <= 23 && now.minute >= 0 && now.minute <= 59;
        if (!validClock) {
            ShowSystemError(EINVAL);
            Warn("Fat32WriteRootDirectory#SystemTimeToFileTime Failed");
        } else if (!ToFatDateTime(now, &date, &time)) {
            ShowSystemError(EOVERFLOW);
            Warn("Fat32WriteRootDirectory#FileTimeToDosDateTime Failed");
            date = 0x0021;
            time = 0;
        }
        const auto entry = MakeLabelEntry(bs->volumeLabel, date, time);
        std::memcpy(buf.data(), entry.data(), entry.size());
    }
    const uint64_t offset =
        (g.firstDataSector + uint64_t(bs->rootCluster - 2) * g.sectorsPerCluster) * g.bytesPerSector;
    if (!Seek(volume, offset)) {
        ShowSystemError(dev::LastError());
        Warn("Fat32WriteRootDirectory#SetFilePointer Failed");
        return 1;
    }
    size_t written = 0;
    if (!volume.WriteAt(offset, buf.data(), clusterBytes, &written) || written != clusterBytes) {
        ShowSystemError(dev::LastError() ? dev::LastError() : EIO);
        Warn("Fat32WriteRootDirectory#WriteFile Failed");
        return 1;
    }
    Written("root directory", offset, buf.data(), clusterBytes);
    return 0;
}

int CPhysicalDisk::Fat32WriteDataSector(dev::Volume& volume, const Fat32BootSector* bs,
                                        ProgressSink* progress) {
    const Fat32Geometry g = GeometryOf(*bs);
    const uint64_t bps = g.bytesPerSector;
    const uint64_t chunkSectors = uint64_t(512) * g.sectorsPerCluster;
    const uint64_t first = g.firstDataSector + g.sectorsPerCluster;
    const uint64_t total = g.totalSectors;
    const uint64_t count = total > first ? total - first : 0;
    // A progress bar holds a 32-bit signed range: scale the sector counts down until they fit,
    // so the bar rises steadily on volumes of 2^31 sectors and more too.
    unsigned shift = 0;
    while ((count >> shift) > uint64_t(INT32_MAX)) ++shift;
    if (progress) {
        progress->SetPos(0);
        progress->SetRange32(0, int(count >> shift));
        progress->SetStep(int(std::max<uint64_t>(1, chunkSectors >> shift)));
    }
    const auto moveBar = [&](uint64_t end) {
        if (progress) progress->SetPos(int((end - first) >> shift));
    };
    const auto stopped = [&] {
        if (!m_pCancelFormat->load()) return false;
        m_bClearingStopped = true;
        if (progress) progress->SetPos(0);
        return true;
    };
    const auto finished = [&](const std::string& how) {
        Detail("Data area cleared from byte " + std::to_string(first * bps) + " to " +
               std::to_string(total * bps) + ": " + how + (m_bClearingStopped ? " (stopped)" : ""));
        if (m_bClearingStopped) return 0;
        // Cleared to the last sector: that sector reads back as zeros too.
        if (count > 0) {
            const std::vector<uint8_t> zeros(bps, 0);
            Written("last sector of the data area", (total - 1) * bps, zeros.data(), zeros.size());
        }
        if (progress) progress->SetPos(0);
        return 0;
    };
    using Clock = std::chrono::steady_clock;
    // How long one piece of the zeroing may take: what a stop waits for at most.
    constexpr double kPieceSeconds = 0.25;

    // Where the target can zero a range itself (a hole in an image file, a device's write-zeroes
    // command), that clears the area: its own answer to the first request decides, never a race
    // between two ways. The area goes in pieces, large enough that a call is not dominated by its
    // cost per call (one call per 512 clusters took several times as long on a loop device as a
    // few large ones), small enough that the bar moves steadily and Stop is seen soon. A device
    // whose command writes the zeros itself goes at the disk's speed: 1 % of a large volume would
    // then be a call of many seconds, and a stop would wait for all of it. So each piece is what
    // the last one's rate clears in a quarter of a second, growing no more than fourfold a piece,
    // up to 5 % of the area; the first is 16 MiB (one chunk where that is larger), under a second
    // on a stick that takes 20 MiB/s. A piece is a whole number of 512-cluster chunks.
    const auto chunksOf = [&](uint64_t sectors) { return std::max<uint64_t>(1, sectors / chunkSectors); };
    const uint64_t mostPiece = chunksOf(count / 20) * chunkSectors;
    uint64_t piece = chunksOf(std::min<uint64_t>(count / 100, (uint64_t(16) << 20) / bps)) * chunkSectors;
    uint64_t s = first;
    std::string notZeroed;
    while (s < total) {
        if (stopped()) return finished(volume.ZeroingDetail());
        const uint64_t n = std::min(piece, total - s);
        if (!Seek(volume, s * bps)) {
            ShowSystemError(dev::LastError());
            Warn("Fat32WriteDataSector#SetFilePointer Failed");
            return 1;
        }
        const Clock::time_point start = Clock::now();
        if (!volume.ZeroRange(s * bps, n * bps)) {
            // Where the target has no zeroing command (or the command failed), zeros are written.
            notZeroed = volume.ZeroingDetail();
            break;
        }
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        s += n;
        moveBar(s);
        const double fits = took > 0 ? double(n) * kPieceSeconds / took : double(UINT64_MAX);
        piece = chunksOf(uint64_t(std::min({fits, double(piece) * 4, double(mostPiece)}))) * chunkSectors;
    }
    if (s >= total) return finished(volume.ZeroingDetail());

    if (stopped()) return finished(notZeroed);
    if (!Seek(volume, s * bps)) {
        ShowSystemError(dev::LastError());
        Warn("Fat32WriteDataSector#SetFilePointer Failed");
        return 1;
    }
    // The rest is written, as fast as the medium takes it; the bar moves as pieces reach it, and
    // Stop is seen after each.
    const uint64_t from = s;
    const bool written = volume.WriteZeros(from * bps, (total - from) * bps, [&](uint64_t bytes) {
        moveBar(from + bytes / bps);
        return from * bps + bytes >= total * bps || !stopped();
    });
    if (!written) {
        ShowSystemError(dev::LastError() ? dev::LastError() : EIO);
        Warn("Fat32WriteDataSector#WriteFile Failed");
        return 1;
    }
    return finished(notZeroed.empty() ? volume.ZeroingDetail() : notZeroed + "; " + volume.ZeroingDetail());
}

}  // namespace qv
