// The user's operations on a drive, shared by the window and the command line.
#include "engine/operations.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "engine/bounds.h"
#include "engine/device/error.h"
#include "engine/device/letters.h"
#include "engine/device/sysfs.h"
#include "engine/partitionops.h"
#include "engine/text/tr.h"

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

CCreateAndFormat::Created CCreateAndFormat::Create(const Request& request) {
    m_request = request;
    m_strVolumePath.clear();
    m_nEntry = -1;
    m_ullPartitionBytes = 0;
    const auto failed = [this](const char* message) {
        if (message) m_messages.ShowMessage(MsgIcon::Warning, message);
        m_status.SetStatusText(std::string());
    };
    m_status.SetStatusText(Tr("Creating the partition"));
    const uint32_t before = dev::LetterTable::Instance().GetLogicalDrives();
    const MapRegion& region = request.region;
    // The region as the map showed it: under the drive's lock the table command refuses a table
    // that changed so that the slot code no longer means this region (another command was faster).
    const ByteExtent chosen{region.startBytes, region.endBytes};
    if (m_disk.CreatePartition(region.slot, request.sizeMB, request.clusterBytes, &chosen) != 0) {
        // A table that reached the disk all the same was reported as such; no "could not" after it.
        failed(m_disk.TableWritten() ? nullptr : Tr("Could not create the partition"));
        return Created::No;
    }

    // The new partition as the table now holds it, to know its volume when it appears.
    const int entry = EntryOfSlotCode(region.slot);
    dev::DriveLayoutInformation layout;
    if (!m_disk.GetLayout(&layout) || entry < 0 || entry >= dev::kLayoutEntries) {
        m_disk.ShowSystemError(dev::LastError());
        m_messages.ShowMessage(MsgIcon::Warning, "Error in IOCTL_DISK_GET_DRIVE_LAYOUT");
        failed(Tr("Could not find the new volume"));
        return Created::NoVolume;
    }
    const dev::PartitionInformation created = layout.PartitionEntry[entry];

    // The system may take a moment to give the new volume its letter. Only a letter whose volume
    // is exactly the new partition counts: a stick plugged in meanwhile, or a letter that went,
    // is never formatted.
    const auto start = std::chrono::steady_clock::now();
    std::string path;
    for (;;) {
        path = dev::WaitForNewVolume(before, m_disk.DrivePath(), created, 0);
        const auto waited = std::chrono::steady_clock::now() - start;
        if (!path.empty() || waited >= std::chrono::milliseconds(kNewVolumeWaitMs)) break;
        if (m_pause)
            m_pause(kNewVolumePollMs);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(kNewVolumePollMs));
    }
    if (path.empty()) {
        failed(Tr("Could not find the new volume"));
        return Created::NoVolume;
    }
    m_strVolumePath = path;
    m_nEntry = entry;
    m_ullPartitionBytes = uint64_t(created.PartitionLength);
    return Created::Yes;
}

void CCreateAndFormat::BeginFormat() {
    Reset();
    m_status.SetStatusText(Tr("Formatting"));
}

int CCreateAndFormat::Format(ProgressSink* progress, StatusSink* status) {
    m_disk.SetCancelFlag(&m_bCancelFormat);
    const int rc = m_disk.FormatPartition(m_strVolumePath, m_request.label, m_nEntry, m_request.quick,
                                          progress, status, m_request.clusterBytes);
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
    return m_messages.AskOkCancel(Tr("Deleting the partition erases all the data on it. Continue?"));
}

bool CDeletePartition::Open(const std::string& drivePath) {
    return !m_disk.OpenDrive(drivePath);
}

bool CDeletePartition::Check(const std::vector<MapRegion>& regions, int index) {
    // A GPT disk is one region and no partition: the table command refuses it, with the reason.
    const bool gpt = regions.size() == 1 && regions[0].kind == RegionKind::Gpt;
    if (gpt) index = 0;
    // Only the last partition goes, the one the trailing free space follows.
    if (!gpt && index != DeletableRegion(regions)) {
        m_messages.ShowMessage(MsgIcon::Warning, Tr("Delete the last partition first"));
        m_disk.CloseDrive();
        return false;
    }
    m_region = regions[size_t(index)];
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

bool CInitializeDrive::Confirm() {
    return m_messages.AskOkCancel(
        Tr("Initialising the drive erases not only the selected partition but every partition on the "
           "drive. Initialise the drive?"));
}

bool CInitializeDrive::Open(const std::string& drivePath) {
    return !m_disk.OpenDrive(drivePath);
}

bool CInitializeDrive::Run() {
    const bool done = m_disk.InitializeDrive() == 0;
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
    if (layout.Kind == dev::LayoutKind::Gpt) {
        *error =
            qv::Format(Tr("Cannot format %1: %2. Nothing was written."), volume.Path(), Tr(kGptDriveText));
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
    // With image files named, a letter must name a volume of one of them. Letters follow whatever
    // drives exist at the moment: one that moved to another drive is refused before it is opened,
    // and again once it is (Identify), in case it moved in between.
    m_letter = dev::LetterOfPath(request.target);
    if (m_letter != 0) {
        const auto entry = dev::LetterTable::Instance().Lookup(m_letter);
        if (entry && RefuseElsewhere(entry->drivePath)) return false;
    }
    m_volume = dev::OpenVolumeDevice(request.target, request.options);
    if (!m_volume) {
        if (dev::LastError() == ENOTBLK)
            m_messages.ShowMessage(MsgIcon::Warning, dev::NotADriveText(request.target));
        else
            m_messages.ShowMessage(MsgIcon::Error, dev::SystemErrorText(dev::LastError()));
        m_messages.ShowMessage(MsgIcon::Warning, "Error in CreateFile " + request.target);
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
    if (RefuseElsewhere(m_volume->DrivePath())) return false;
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
    // so that a letter that moved cannot erase something unseen.
    dev::Volume& volume = *m_volume;
    const std::string drive = DriveName(volume.DrivePath());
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
    return Format(
        Tr("Format %1 as FAT32? It is %2, %3 long, and now holds %4. Everything on it will be lost."),
        m_request.target, where, HumanBytes(volume.LengthBytes()),
        holds.empty() ? std::string(Tr("no file system that could be recognised")) : holds);
}

int CFormatVolume::Run(ProgressSink* progress) {
    Reset();
    CPhysicalDisk disk;
    disk.SetMessageSink(&m_messages);
    disk.m_hWndNotify = &m_status;
    disk.SetCancelFlag(&m_bCancelFormat);
    const int rc = disk.StartFormat(*m_volume, m_request.label, &m_partition, &m_geometry, m_request.quick,
                                    m_request.clusterBytes, progress);
    m_bClearingStopped = disk.ClearingStopped();
    if (rc != 0) {
        m_messages.ShowMessage(MsgIcon::Warning, "Error in StartFormat");
        return 1;
    }
    return 0;
}

void CFormatVolume::ReportOutcome(int result) {
    ShowFormatOutcome(m_messages, result, m_bClearingStopped);
}

}  // namespace qv
