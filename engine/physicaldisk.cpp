// The open physical drive: opening it, and the partition-table commands, which plan the edit on a
// layout value (partitionops), refuse anything that could touch an existing partition, then write
// the whole table through the device layer.
#include "engine/physicaldisk.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "engine/capacitycheck.h"
#include "engine/device/error.h"
#include "engine/device/mbr.h"
#include "engine/device/sectorsize.h"
#include "engine/fat32.h"
#include "engine/journal.h"
#include "engine/partitionops.h"
#include "engine/present.h"
#include "engine/text/tr.h"

namespace qv {

using dev::DriveLayoutInformation;

CPhysicalDisk::CPhysicalDisk() : m_pMessages(&DefaultMessageSink()) {
    m_ownProvider = std::make_unique<dev::SystemDeviceProvider>();
    m_pProvider = m_ownProvider.get();
}

CPhysicalDisk::~CPhysicalDisk() = default;

void CPhysicalDisk::SetDeviceProvider(dev::DeviceProvider* provider) {
    m_pProvider = provider ? provider : m_ownProvider.get();
}

void CPhysicalDisk::ShowSystemError(int code) {
    m_pMessages->ShowMessage(MsgIcon::Error, dev::SystemErrorText(code));
}

bool CPhysicalDisk::GetLayout(dev::DriveLayoutInformation* layout) {
    if (!m_hDevice) {
        dev::SetLastError(ENODEV);
        return false;
    }
    return m_hDevice->GetLayout(layout);
}

bool CPhysicalDisk::OpenDrive(const std::string& path) {
    dev::DiskGeometry geometry{};
    m_hDevice.reset();
    m_strDrivePath = path;
    m_hDevice = m_pProvider->OpenDrive(path);
    if (!m_hDevice) {
        const int code = dev::LastError();
        // A card reader without a card may refuse the open itself.
        if (code == ENOMEDIUM) {
            Warn(Tr("No medium in the drive"));
            return true;
        }
        if (code == ENOTBLK) Warn(dev::NotADriveText(path));
        Warn("Unable to open " + path);
        return true;
    }
    if (!m_hDevice->GetGeometry(&geometry)) {
        // The handle stays open, as it would after a failed geometry request on any drive.
        Warn(Tr("No medium in the drive"));
        return true;
    }
    m_ullDiskSize = geometry.Bytes();
    // A capacity check that was killed left blocks of the drive in a save file: they go back before
    // any command reads the drive's table or writes to it.
    if (!RestoreAfterStoppedCheck(*m_hDevice, *m_pMessages)) {
        m_hDevice.reset();
        return true;
    }
    AddMissingPartitions();
    return false;
}

// The device-facing half. Every table command is a TableEdit handed to RunTableEdit, which takes
// the whole-disk lock, reads the table afresh under it, refuses a drive or partitions that are in
// use, has the edit plan, writes the whole table once and has the kernel take it over, all before
// the lock goes: two commands never plan from the same table. A dry run stops before the write
// and says what it would have written.

namespace {

// How long a command waits for another program's whole-disk lock before it gives up.
constexpr int kCommandLockWaitMs = 5000;
// How long opening a drive waits to register partitions the kernel lacks; it skips them after.
constexpr int kOpenLockWaitMs = 1000;

// The refusals of the table commands. `what` names the command (a msgid: "create a partition");
// each text reads "Cannot <what>: ...".
std::string InUseText(const char* what, const std::string& use) {
    return Format(Tr("Cannot %1: %2. Stop using it first; the partition table was not changed."), Tr(what),
                  use);
}
std::string BusyPartitionsText(const char* what, const std::string& use) {
    return Format(
        Tr("Cannot %1: the kernel would have to drop or change a partition in use (%2). Close it first; "
           "the partition table was not changed."),
        Tr(what), use);
}
std::string LockTimeoutText(const char* what, const std::string& drive) {
    return Format(
        Tr("Cannot %1: another program held %2 locked for %3 seconds while changing it. Nothing was "
           "written; look at the drive again and retry."),
        Tr(what), drive, kCommandLockWaitMs / 1000);
}
std::string MovedRegionText(uint64_t start, const ByteExtent& region) {
    return Format(
        Tr("the drive's table changed since it was read: the partition would now start at byte %1, not "
           "inside the chosen free region from byte %2 to %3"),
        start, region.startBytes, region.endBytes);
}
std::string ShrunkRegionText(const ByteExtent& region) {
    return Format(
        Tr("the drive's table changed since it was read: the partition would reach past the end of the "
           "chosen free region at byte %1"),
        region.endBytes);
}
std::string MovedPartitionText(int entry, const ByteExtent& partition) {
    return Format(
        Tr("the drive's table changed since it was read: entry %1 no longer holds the partition from "
           "byte %2 to %3"),
        entry, partition.startBytes, partition.endBytes);
}

bool ReadLayout(CPhysicalDisk& disk, DriveLayoutInformation* layout) {
    if (disk.m_hDevice->GetLayout(layout)) return true;
    disk.ShowSystemError(dev::LastError());
    return false;
}

// Lets go of the whole-disk lock however a command ends.
class LayoutLockScope {
  public:
    explicit LayoutLockScope(dev::Drive& drive) : m_drive(drive) {}
    ~LayoutLockScope() { m_drive.UnlockLayout(); }
    LayoutLockScope(const LayoutLockScope&) = delete;
    LayoutLockScope& operator=(const LayoutLockScope&) = delete;

  private:
    dev::Drive& m_drive;
};

}  // namespace

void CPhysicalDisk::AddMissingPartitions() {
    // A command that was stopped between writing a table and telling the kernel left entries
    // without a node: no letter, no format, and a map that hides them. Give them to the kernel
    // before anything reads the map for a command.
    m_hDevice->AddMissingPartitions(kOpenLockWaitMs);
}

bool CPhysicalDisk::LockForChange(const char* what) {
    if (m_hDevice->LockLayout(kCommandLockWaitMs)) return true;
    const int code = dev::LastError();
    if (code == EWOULDBLOCK) {
        Warn(LockTimeoutText(what, m_hDevice->Path()));
    } else {
        ShowSystemError(code);
        Warn(Format(Tr("Cannot %1: the drive could not be locked. Nothing was written."), Tr(what)));
    }
    return false;
}

void CPhysicalDisk::LayoutRead() {
    if (m_onLayoutRead) m_onLayoutRead();
}

bool CPhysicalDisk::RefuseInUse(const char* what) {
    const std::string use = m_hDevice->InUse();
    if (use.empty()) return false;
    Warn(InUseText(what, use));
    return true;
}

bool CPhysicalDisk::RefuseBusyPartitions(const char* what, const DriveLayoutInformation& layout) {
    const std::string use = m_hDevice->PartitionsInUse(layout);
    if (use.empty()) return false;
    Warn(BusyPartitionsText(what, use));
    return true;
}

int CPhysicalDisk::WriteLayout(const DriveLayoutInformation& layout, const char* command) {
    JournalRecord record;
    if (m_bJournal) {
        // The sectors the table write is about to change are saved first, once every check passed.
        m_hDevice->SetTableWriteHook([&](const std::vector<dev::SectorWrite>& writes) {
            std::vector<JournalExtent> extents;
            std::vector<std::vector<uint8_t>> bytes;
            for (const dev::SectorWrite& w : writes) {
                extents.push_back({w.lba * m_hDevice->SectorBytes(), w.bytes.size()});
                bytes.push_back(w.bytes);
            }
            if (const auto begun = record.Begin(*m_hDevice, command, extents, bytes, {}); !begun)
                Warn(Format(Tr("This change cannot be undone: %1."), begun.error().Message()));
            return true;
        });
    }
    const bool written = m_hDevice->SetLayout(layout);
    m_hDevice->SetTableWriteHook(nullptr);
    if (written) return 0;
    const int code = dev::LastError();
    ShowSystemError(code);
    if (m_hDevice->TableWritten()) {
        // The disk changed: say exactly how, and nothing that reads as "nothing happened".
        m_bTableWritten = true;
        Warn(m_hDevice->LayoutError());
        return 1;
    }
    if (!m_hDevice->LayoutError().empty()) Warn(m_hDevice->LayoutError());
    Warn("Error in IOCTL_DISK_SET_DRIVE_LAYOUT");
    return 1;
}

int CPhysicalDisk::RunTableEdit(const TableEdit& edit) {
    m_bTableWritten = false;
    m_dryRunReport.clear();
    if (!m_hDevice) {
        Warn(Tr("No drive is open"));
        return 1;
    }
    LayoutLockScope scope(*m_hDevice);
    if (!LockForChange(edit.what)) return 1;
    DriveLayoutInformation layout;
    const bool readable = edit.needsTable ? ReadLayout(*this, &layout) : m_hDevice->GetLayout(&layout);
    if (!readable && edit.needsTable) {
        Warn("Error in IOCTL_DISK_GET_DRIVE_LAYOUT");
        return 1;
    }
    if (edit.check && !edit.check(readable ? &layout : nullptr)) return 1;
    LayoutRead();
    if (RefuseInUse(edit.what)) return 1;
    DriveLayoutInformation edited;
    if (!edit.plan(readable ? &layout : nullptr, &edited)) return 1;
    if (RefuseBusyPartitions(edit.what, edited)) return 1;
    if (m_bDryRun) return DescribeTableEdit(readable ? &layout : nullptr, edited);
    return WriteLayout(edited, edit.command);
}

int CPhysicalDisk::DescribeTableEdit(const DriveLayoutInformation* before,
                                     const DriveLayoutInformation& after) {
    std::vector<dev::SectorWrite> writes;
    if (!m_hDevice->LayoutWrites(after, &writes)) {
        ShowSystemError(dev::LastError());
        if (!m_hDevice->LayoutError().empty()) Warn(m_hDevice->LayoutError());
        return 1;
    }
    m_dryRunReport = DescribeLayoutChange(before, after, writes, m_hDevice->SectorBytes());
    return 0;
}

int CPhysicalDisk::CreatePartition(int slotCode, unsigned int sizeMB, uint32_t clusterBytes,
                                   const ByteExtent* region) {
    TableEdit edit;
    edit.what = TrNoop("create a partition");
    edit.command = "create";
    edit.plan = [&](const DriveLayoutInformation* layout, DriveLayoutInformation* edited) {
        dev::DiskGeometry g;
        if (!m_hDevice->GetGeometry(&g)) {
            ShowSystemError(dev::LastError());
            Warn("Error in IOCTL_DISK_GET_DRIVE_GEOMETRY");
            return false;
        }
        m_ullDiskSize = g.Bytes();
        std::string why;
        // What a capacity check found the drive holds bounds the new partition as the map's offer did.
        const DiskExtent disk{m_ullDiskSize, m_hDevice->LengthBytes(), m_hDevice->SectorBytes(),
                              CheckedCapacity(*m_hDevice)};
        auto plan = PlanCreatePartition(*layout, slotCode, sizeMB, disk);
        bool planned = plan.ok();
        if (planned)
            *edited = std::move(plan).value();
        else
            why = plan.error().Message();
        if (planned && region) {
            // The slot code came from a map of the table as it was; it must still mean the free
            // region the caller chose.
            const dev::PartitionInformation& p = edited->PartitionEntry[EntryOfSlotCode(slotCode)];
            const uint64_t start = uint64_t(p.StartingOffset), end = start + uint64_t(p.PartitionLength);
            if (start < region->startBytes || start >= region->endBytes) {
                planned = false;
                why = MovedRegionText(start, *region);
            } else if (end > region->endBytes) {
                planned = false;
                why = ShrunkRegionText(*region);
            }
        }
        // The format that follows must succeed on what the table is about to hold.
        if (planned) {
            if (Status fits = Fat32Fits(uint64_t(sizeMB) * kMiB, disk.sectorBytes, clusterBytes); !fits) {
                planned = false;
                why = fits.error().Message();
                if (!why.empty()) why[0] = char(std::tolower(static_cast<unsigned char>(why[0])));
            }
        }
        if (!planned)
            Warn(Format(Tr("Cannot create the partition (slot code %1, %2 MB): %3. Nothing was written."),
                        slotCode, sizeMB, why));
        return planned;
    };
    return RunTableEdit(edit);
}

int CPhysicalDisk::DeletePartition(int entryIndex, const ByteExtent* partition) {
    TableEdit edit;
    edit.what = TrNoop("delete a partition");
    edit.command = "delete";
    edit.plan = [&](const DriveLayoutInformation* layout, DriveLayoutInformation* edited) {
        std::string why;
        // What the drive holds decides first (a GPT disk, an entry that is no partition); then the
        // entry index, which came from a map of the table as it was, must still hold the partition
        // the caller chose.
        auto plan = PlanDeletePartition(*layout, entryIndex);
        bool planned = plan.ok();
        if (planned)
            *edited = std::move(plan).value();
        else
            why = plan.error().Message();
        if (planned && partition) {
            const dev::PartitionInformation& p = layout->PartitionEntry[entryIndex];
            const bool same = uint64_t(p.StartingOffset) == partition->startBytes &&
                              uint64_t(p.StartingOffset) + uint64_t(p.PartitionLength) == partition->endBytes;
            if (!same) {
                planned = false;
                why = MovedPartitionText(entryIndex, *partition);
            }
        }
        if (!planned) Warn(Format(Tr("Cannot delete the partition: %1. Nothing was written."), why));
        return planned;
    };
    return RunTableEdit(edit);
}

int CPhysicalDisk::InitializeDrive(const std::vector<ByteExtent>* expectedPartitions) {
    TableEdit edit;
    edit.what = TrNoop("initialise the drive");
    edit.command = "init";
    // Initialising is the way out of a table that cannot be read, so only what the table does say
    // can stop it.
    edit.needsTable = false;
    edit.check = [&](const DriveLayoutInformation* layout) {
        if (!layout) return true;
        // A drive read at the wrong sector size holds partitions that are whole, only misread.
        if (layout->Kind == dev::LayoutKind::WrongSectorSize) {
            Warn(Format(Tr("Cannot %1: %2. Nothing was written."), Tr(edit.what),
                        dev::WrongSectorSizeText(*layout)));
            return false;
        }
        if (!expectedPartitions) return true;
        // The user agreed to lose the partitions named to them; one made since (by another program,
        // between the question and this lock) must not go unasked.
        for (uint32_t i = 0; i < layout->PartitionCount && i < uint32_t(dev::kLayoutEntries); ++i) {
            const dev::PartitionInformation& p = layout->PartitionEntry[i];
            if (p.IsEmpty() || dev::IsContainerType(p.PartitionType) || (i >= 4 && i % 4 != 0)) continue;
            const uint64_t start = uint64_t(p.StartingOffset), end = start + uint64_t(p.PartitionLength);
            // Known by where it starts: the map may draw a partition that runs past the geometry's
            // end only up to it.
            const bool named =
                std::any_of(expectedPartitions->begin(), expectedPartitions->end(),
                            [&](const ByteExtent& e) { return e.startBytes == start && e.endBytes <= end; });
            if (!named) {
                Warn(Format(Tr("Cannot initialise the drive: it holds a partition from byte %1 to byte "
                               "%2 that was not shown when you were asked. Nothing was written."),
                            start, end));
                return false;
            }
        }
        return true;
    };
    edit.plan = [](const DriveLayoutInformation*, DriveLayoutInformation* edited) {
        *edited = PlanInitializeDrive(NewDiskIdentifier());
        return true;
    };
    return RunTableEdit(edit);
}

}  // namespace qv
