// The user's operations on a drive, shared by the window and the command line.
#include "engine/operations.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "engine/bounds.h"
#include "engine/capacitycheck.h"
#include "engine/device/drivekey.h"
#include "engine/device/error.h"
#include "engine/device/sectorsize.h"
#include "engine/device/sysfs.h"
#include "engine/letters.h"
#include "engine/partitionops.h"
#include "engine/present.h"
#include "engine/text/tr.h"
#include "engine/volumenames.h"

namespace qv {

std::string HumanBytes(uint64_t bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double v = double(bytes);
    int u = 0;
    while (v >= 1024 && u < 4) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
    return buf;
}

// Create and format.

CCreateAndFormat::CCreateAndFormat(CPhysicalDisk& disk, MessageSink& messages, StatusSink& status)
    : m_disk(disk), m_messages(messages), m_status(status) {}

bool CCreateAndFormat::Open(const std::string& drivePath) {
    return !m_disk.OpenDrive(drivePath);
}

bool CCreateAndFormat::CheckSize(const MapRegion& region, uint32_t sizeMB) {
    const SizeBounds bounds = BoundsOfRegion(region);
    if (sizeMB > bounds.maxSizeMB) {
        m_messages.ShowMessage(MsgIcon::Warning,
                               qv::Format(Tr("Enter a size of %1 MB or less"), int(bounds.maxSizeMB)));
        return false;
    }
    if (sizeMB < bounds.minSizeMB) {
        m_messages.ShowMessage(MsgIcon::Warning,
                               qv::Format(Tr("Enter a size of %1 MB or more"), int(bounds.minSizeMB)));
        return false;
    }
    return true;
}

namespace {

bool RefuseOtherDrive(CPhysicalDisk& disk, MessageSink& messages, const MapRegion& region) {
    // The map was read from the drive that was shown; a drive swapped in under the same name (a
    // loop device detached and set up again, another stick in the same port) is not that drive.
    if (!region.drive.Known() || !disk.IsOpen() || disk.m_hDevice->Key() == region.drive) return false;
    messages.ShowMessage(MsgIcon::Warning,
                         Format(Tr("%1 is no longer the drive that was shown: its map must be read again. "
                                   "Nothing was written."),
                                disk.DrivePath()));
    return true;
}

}  // namespace

CCreateAndFormat::Created CCreateAndFormat::Create(const Request& request) {
    m_request = request;
    m_volume = dev::VolumeLocation{};
    m_chLetter = 0;
    m_nEntry = -1;
    m_ullPartitionBytes = 0;
    const auto failed = [this](const char* message) {
        if (message) m_messages.ShowMessage(MsgIcon::Warning, message);
        m_status.SetStatusText(std::string());
    };
    const MapRegion& region = request.region;
    if (RefuseOtherDrive(m_disk, m_messages, region)) {
        failed(Tr("Could not create the partition"));
        return Created::No;
    }
    m_status.SetStatusText(Tr("Creating the partition"));
    // The region as the map showed it: under the drive's lock the table command refuses a table
    // that changed so that the slot code no longer means this region (another command was faster).
    const ByteExtent chosen{region.startBytes, region.endBytes};
    if (m_disk.CreatePartition(region.slot, request.sizeMB, request.clusterBytes, &chosen) != 0) {
        // A table that reached the disk all the same was reported as such; no "could not" after it.
        failed(m_disk.TableWritten() ? nullptr : Tr("Could not create the partition"));
        return Created::No;
    }

    // The new partition as the table now holds it: its volume is found by where it lies, never by
    // a name that another drive's volume may have taken meanwhile.
    const int entry = EntryOfSlotCode(region.slot);
    dev::DriveLayoutInformation layout;
    if (!m_disk.GetLayout(&layout) || entry < 0 || entry >= dev::kLayoutEntries) {
        m_disk.ShowSystemError(dev::LastError());
        m_messages.ShowMessage(MsgIcon::Warning, "Error in IOCTL_DISK_GET_DRIVE_LAYOUT");
        failed(Tr("Could not find the new volume"));
        return Created::NoVolume;
    }
    const dev::PartitionInformation created = layout.PartitionEntry[entry];
    dev::VolumeLocation where;
    where.drivePath = m_disk.DrivePath();
    where.drive = m_disk.m_hDevice->Key();
    where.startBytes = uint64_t(created.StartingOffset);
    where.lengthBytes = uint64_t(created.PartitionLength);
    where.imageSectorBytes = m_disk.m_hDevice->SectorBytes();
    // A block drive's partition is a volume once the kernel has its node, which it was given with
    // the table; udev may take a moment to make the node itself.
    struct stat st {};
    if (stat(where.drivePath.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            where.node = dev::PartitionNodeAt(where.drivePath, where.startBytes, where.lengthBytes);
            struct stat node {};
            if (!where.node.empty() && stat(where.node.c_str(), &node) == 0) break;
            where.node.clear();
            if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(kNewVolumeWaitMs))
                break;
            if (m_pause)
                m_pause(kNewVolumePollMs);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(kNewVolumePollMs));
        }
        if (where.node.empty()) {
            failed(Tr("Could not find the new volume"));
            return Created::NoVolume;
        }
    }
    m_volume = where;
    m_chLetter = LetterAt(LetterTable::Instance().Read(), where);
    m_nEntry = entry;
    m_ullPartitionBytes = uint64_t(created.PartitionLength);
    return Created::Yes;
}

std::string CCreateAndFormat::VolumeName() const {
    std::string name = m_volume.node;
    if (name.empty())
        name = qv::Format(Tr("partition %1 of %2"), m_nEntry < 4 ? m_nEntry + 1 : 4 + m_nEntry / 4,
                          m_volume.drivePath);
    if (m_chLetter) name += std::string(" (") + m_chLetter + ":)";
    return name;
}

void CCreateAndFormat::BeginFormat() {
    Reset();
    m_status.SetStatusText(Tr("Formatting"));
}

int CCreateAndFormat::Format(ProgressSink* progress, StatusSink* status) {
    m_disk.SetCancelFlag(&m_bCancelFormat);
    const int rc = m_disk.FormatPartition(m_volume, m_request.label, m_nEntry, m_request.quick, progress,
                                          status, m_request.clusterBytes);
    m_disk.SetCancelFlag(nullptr);
    m_disk.CloseDrive();
    return rc;
}

namespace {

// The outcome of a format. One stopped during the clearing of its data area has finished its file
// system and reports success, but must not read as a format that cleared everything.
void ShowFormatOutcome(MessageSink& messages, int result, bool clearingStopped) {
    if (result != 0)
        messages.ShowMessage(MsgIcon::Warning, Tr("Could not format the partition"));
    else if (clearingStopped)
        messages.ShowMessage(MsgIcon::Information,
                             Tr("Format complete (the clearing of the data area was stopped)"));
    else
        messages.ShowMessage(MsgIcon::Information, Tr("Format complete"));
}

}  // namespace

void CCreateAndFormat::ReportOutcome(int result) {
    ShowFormatOutcome(m_messages, result, m_disk.ClearingStopped());
}

// Delete.

CDeletePartition::CDeletePartition(CPhysicalDisk& disk, MessageSink& messages)
    : m_disk(disk), m_messages(messages) {}

bool CDeletePartition::Confirm() {
    // The question names what goes: the partition, by every name it has, and the drive it is on.
    return m_messages.AskOkCancel(
        std::string(Tr("Deleting the partition erases all the data on it. Continue?")) + "\n\n" +
        Format(Tr("Partition: %1"), VolumeDescription(m_region)) + "\n" +
        Format(Tr("Drive: %1"), DriveDescription(m_disk.DrivePath())));
}

bool CDeletePartition::Open(const std::string& drivePath) {
    return !m_disk.OpenDrive(drivePath);
}

bool CDeletePartition::Check(const std::vector<MapRegion>& regions, int index) {
    // A GPT disk, or one read at the wrong sector size, is one region and no partition: the table
    // command refuses it, with the reason.
    const bool gpt =
        regions.size() == 1 && (regions[0].kind == RegionKind::Gpt || regions[0].kind == RegionKind::Misread);
    if (gpt) index = 0;
    // Only the last partition goes, the one the trailing free space follows.
    if (!gpt && index != DeletableRegion(regions)) {
        m_messages.ShowMessage(MsgIcon::Warning, Tr("Delete the last partition first"));
        m_disk.CloseDrive();
        return false;
    }
    m_region = regions[size_t(index)];
    if (RefuseOtherDrive(m_disk, m_messages, m_region)) {
        m_disk.CloseDrive();
        return false;
    }
    return true;
}

bool CDeletePartition::Run() {
    // The partition as the map showed it: the table command refuses when the entry holds another
    // one by the time it has the drive's lock.
    const ByteExtent chosen{m_region.startBytes, m_region.endBytes};
    const bool deleted = m_disk.DeletePartition(m_region.MapData(), &chosen) == 0;
    if (!deleted && !m_disk.TableWritten())
        m_messages.ShowMessage(MsgIcon::Warning, Tr("Could not delete the partition"));
    m_disk.CloseDrive();
    return deleted;
}

// Initialise.

CInitializeDrive::CInitializeDrive(CPhysicalDisk& disk, MessageSink& messages)
    : m_disk(disk), m_messages(messages) {}

bool CInitializeDrive::Confirm(const std::string& drivePath, const std::vector<MapRegion>& regions) {
    // The partitions that go are those the user was shown; the table command refuses a table that
    // holds others by the time it runs.
    m_expected.clear();
    m_bExpectationKnown = false;
    m_drive = dev::DriveKey{};
    bool readable = !regions.empty();
    for (const MapRegion& r : regions) {
        if (r.kind == RegionKind::Error || r.kind == RegionKind::Gpt) readable = false;
        if (r.drive.Known()) m_drive = r.drive;
        if ((r.kind == RegionKind::Partition || r.kind == RegionKind::Other) && r.entry >= 0)
            m_expected.push_back({r.startBytes, r.endBytes});
    }
    m_bExpectationKnown = readable;
    const std::vector<std::string> lost = PartitionsOnMap(regions);
    std::string list;
    for (const std::string& one : lost) list += "\n  " + one;
    const std::string what =
        !readable ? std::string(Tr("Its partition table cannot be read; whatever it holds will be lost."))
        : lost.empty() ? std::string(Tr("It holds no partitions."))
                       : Format(Tr("Partitions that will be lost:%1"), list);
    return m_messages.AskOkCancel(
        std::string(Tr("Initialising the drive erases not only the selected partition but every partition on "
                       "the drive. Initialise the drive?")) +
        "\n\n" + Format(Tr("Drive: %1"), DriveDescription(drivePath)) + "\n" + what);
}

bool CInitializeDrive::Open(const std::string& drivePath) {
    if (m_disk.OpenDrive(drivePath)) return false;
    if (m_drive.Known() && !(m_disk.m_hDevice->Key() == m_drive)) {
        m_messages.ShowMessage(MsgIcon::Warning,
                               Format(Tr("%1 is no longer the drive that was shown: its map must be read "
                                         "again. Nothing was written."),
                                      drivePath));
        m_disk.CloseDrive();
        return false;
    }
    return true;
}

bool CInitializeDrive::Run() {
    const bool done = m_disk.InitializeDrive(m_bExpectationKnown ? &m_expected : nullptr) == 0;
    if (!done && !m_disk.TableWritten())
        m_messages.ShowMessage(MsgIcon::Warning, Tr("Could not initialise the drive"));
    m_disk.CloseDrive();
    return done;
}

// Format a volume.

namespace {

// Whether two paths name the same file: by the file itself, not by its name.
bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool OnAnyOf(const std::string& drivePath, const std::vector<std::string>& images) {
    for (const std::string& image : images)
        if (SameFile(drivePath, image)) return true;
    return false;
}

// The drive as the question names it: an image, a loop device and its file, or a device.
std::string DriveName(const std::string& drivePath) {
    struct stat st {};
    if (stat(drivePath.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return qv::Format(Tr("the image %1"), drivePath);
    const std::string backing = dev::BlockAttribute(dev::BlockName(drivePath), "loop/backing_file");
    return backing.empty() ? qv::Format(Tr("the device %1"), drivePath)
                           : qv::Format(Tr("the loop device %1 over %2"), drivePath, backing);
}

// The layout entry of the drive that is exactly this volume; an entry covering the volume from
// its start (a bare image, a whole-disk file system) when there is none.
bool PartitionOfVolume(const dev::Volume& volume, const dev::OpenOptions& options,
                       dev::PartitionInformation* out, dev::DiskGeometry* geometry, std::string* error) {
    dev::OpenOptions ro = options;
    ro.readOnly = true;
    auto drive = dev::OpenDriveDevice(volume.DrivePath(), ro);
    if (!drive || !drive->GetGeometry(geometry)) {
        *error = qv::Format(Tr("Unable to read the geometry of %1: %2"), volume.DrivePath(),
                            dev::SystemErrorText(dev::LastError()));
        return false;
    }
    *out = dev::PartitionInformation{};
    out->PartitionLength = int64_t(volume.LengthBytes());
    dev::DriveLayoutInformation layout;
    const bool wholeDrive = volume.StartOnDrive() == 0 && volume.LengthBytes() == drive->LengthBytes();
    if (!drive->GetLayout(&layout)) return true;
    if (layout.Kind == dev::LayoutKind::Gpt || layout.Kind == dev::LayoutKind::WrongSectorSize) {
        *error = qv::Format(Tr("Cannot format %1: %2. Nothing was written."), volume.Path(),
                            layout.Kind == dev::LayoutKind::Gpt ? std::string(Tr(kGptDriveText))
                                                                : dev::WrongSectorSizeText(layout));
        return false;
    }
    for (uint32_t i = 0; i < layout.PartitionCount; ++i) {
        const dev::PartitionInformation& p = layout.PartitionEntry[i];
        if (p.PartitionNumber != 0 && uint64_t(p.StartingOffset) == volume.StartOnDrive() &&
            uint64_t(p.PartitionLength) == volume.LengthBytes()) {
            *out = p;
            return true;
        }
    }
    // A partition (a letter, a partition node) must still be one of the table: the volume is
    // formatted with that entry's fields, and a letter that moved to space the table no longer
    // holds must not be formatted at all.
    if (volume.StartOnDrive() != 0) {
        *error = qv::Format(
            Tr("%1 is no longer a partition of %2: the partition table changed. Nothing was written."),
            volume.Path(), volume.DrivePath());
        return false;
    }
    // A whole drive that carries a partition table is not one volume: formatting it would
    // destroy every partition on it.
    if (wholeDrive && layout.Kind != dev::LayoutKind::WholeDiskFilesystem) {
        for (uint32_t i = 0; i < layout.PartitionCount; ++i) {
            if (!layout.PartitionEntry[i].IsEmpty()) {
                *error = qv::Format(
                    Tr("%1 holds a partition table; name one of its partitions (a partition device or "
                       "a letter)"),
                    volume.DrivePath());
                return false;
            }
        }
    }
    return true;
}

}  // namespace

CFormatVolume::CFormatVolume(MessageSink& messages, StatusSink& status)
    : m_messages(messages), m_status(status) {}

CFormatVolume::~CFormatVolume() = default;

bool CFormatVolume::RefuseElsewhere(const std::string& drivePath) {
    if (m_letter == 0 || m_request.images.empty() || OnAnyOf(drivePath, m_request.images)) return false;
    m_messages.ShowMessage(
        MsgIcon::Warning,
        qv::Format(Tr("%1 is not a volume of %2: it lies on %3. Nothing was written."),
                   std::string(1, m_letter) + ":", m_request.images.front(), DriveName(drivePath)));
    return true;
}

bool CFormatVolume::Open(const Request& request) {
    m_request = request;
    // The name is resolved once, to where the volume lies now; from then on the volume is that
    // place on that drive, whatever the name comes to mean. A letter (a name that moves) must,
    // with image files named, lie on one of them.
    m_letter = 0;
    const auto resolved = ResolveVolumeName(request.target, request.options.imageSectorBytes);
    if (!resolved) {
        m_messages.ShowMessage(resolved.error().refused ? MsgIcon::Warning : MsgIcon::Error,
                               resolved.error().Message());
        m_messages.ShowMessage(MsgIcon::Warning, "Error in CreateFile " + request.target);
        return false;
    }
    const NamedVolume& named = *resolved;
    m_letter = named.letter;
    m_where = named.where;
    if (LetterOfPath(request.target) != 0 && RefuseElsewhere(named.where.drivePath)) return false;
    m_volume = dev::OpenVolumeAt(named.where, request.options);
    if (!m_volume) {
        m_messages.ShowMessage(MsgIcon::Error, dev::SystemErrorText(dev::LastError()));
        m_messages.ShowMessage(MsgIcon::Warning, "Error in CreateFile " + request.target);
        return false;
    }
    // Blocks a killed capacity check saved from the volume's drive go back before it is formatted.
    if (auto drive = dev::OpenDriveDevice(m_volume->DrivePath(), request.options);
        drive && !RestoreAfterStoppedCheck(*drive, m_messages)) {
        m_volume.reset();
        return false;
    }
    return true;
}

uint32_t CFormatVolume::SectorBytes() const {
    return m_volume ? m_volume->SectorBytes() : 0;
}

uint64_t CFormatVolume::LengthBytes() const {
    return m_volume ? m_volume->LengthBytes() : 0;
}

bool CFormatVolume::Identify() {
    if (LetterOfPath(m_request.target) != 0 && RefuseElsewhere(m_volume->DrivePath())) return false;
    std::string error;
    if (!PartitionOfVolume(*m_volume, m_request.options, &m_partition, &m_geometry, &error)) {
        m_messages.ShowMessage(MsgIcon::Warning, error);
        return false;
    }
    // The volume's own sector size rules (an image opened as a 4Kn drive included).
    m_geometry.BytesPerSector = m_volume->SectorBytes();
    return true;
}

std::string CFormatVolume::Question() const {
    // Which drive, where on it and how large, and what the volume holds now (libblkid's reading),
    // so that a name that moved cannot erase something unseen.
    dev::Volume& volume = *m_volume;
    const std::string drive = DriveDescription(volume.DrivePath());
    const std::string where =
        volume.StartOnDrive() == 0
            ? qv::Format(Tr("the whole of %1"), drive)
            : qv::Format(Tr("partition %1 of %2, from byte %3 (%4)"),
                         std::to_string(m_partition.PartitionNumber), drive,
                         std::to_string(volume.StartOnDrive()), HumanBytes(volume.StartOnDrive()));
    std::vector<dev::VolumeSignature> found;
    std::string holds;
    if (volume.ListSignatures(&found)) {
        for (const dev::VolumeSignature& f : found) {
            // A label as the volume holds it, in quotes, after its type.
            const std::string one = f.label.empty() ? f.type : f.type + " \"" + f.label + "\"";
            holds = holds.empty() ? one : qv::Format(Tr("%1 and %2"), holds, one);
        }
    }
    // The volume by every name it has now: the one given, its node, its letter.
    std::string names;
    const std::string node = m_where.node.empty() ? std::string() : m_where.node;
    if (!node.empty() && node != m_request.target) names = node;
    if (m_letter && LetterOfPath(m_request.target) == 0)
        names += (names.empty() ? "" : ", ") + std::string(1, m_letter) + ":";
    const std::string target = names.empty() ? m_request.target : m_request.target + " (" + names + ")";
    return Format(
        Tr("Format %1 as FAT32? It is %2, %3 long, and now holds %4. Everything on it will be lost."), target,
        where, HumanBytes(volume.LengthBytes()),
        holds.empty() ? std::string(Tr("no file system that could be recognised")) : holds);
}

int CFormatVolume::Run(ProgressSink* progress) {
    Reset();
    CPhysicalDisk disk;
    disk.SetMessageSink(&m_messages);
    disk.m_hWndNotify = &m_status;
    disk.SetCancelFlag(&m_bCancelFormat);
    disk.SetDryRun(m_request.dryRun);
    disk.SetJournal(m_request.journal);
    const int rc = disk.StartFormat(*m_volume, m_request.label, &m_partition, &m_geometry, m_request.quick,
                                    m_request.clusterBytes, progress);
    m_bClearingStopped = disk.ClearingStopped();
    m_dryRunReport = disk.DryRunReport();
    if (rc != 0) {
        m_messages.ShowMessage(MsgIcon::Warning, "Error in StartFormat");
        return 1;
    }
    return 0;
}

std::string CFormatVolume::VolumeText() const {
    const std::string shown = m_where.node.empty() ? m_where.drivePath : m_where.node;
    return Format(Tr("%1 (bytes %2 to %3 of %4)"), shown, m_where.startBytes,
                  m_where.startBytes + m_where.lengthBytes, m_where.drivePath);
}

void CFormatVolume::ReportOutcome(int result) {
    ShowFormatOutcome(m_messages, result, m_bClearingStopped);
}

}  // namespace qv
