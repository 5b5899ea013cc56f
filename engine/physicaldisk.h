// The open physical drive: partition-table commands (physicaldisk.cpp) and the FAT32 format
// (fat32writer.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/device/device.h"
#include "engine/fat32.h"
#include "engine/journal.h"
#include "engine/partitionops.h"
#include "engine/sinks.h"

namespace qv {

// Holds at most one open drive. Every operation reads what it needs from the drive afresh.
// Results follow the system's own convention: 0 success, 1 failure after the failure's messages
// (OpenDrive: true on failure).
class CPhysicalDisk {
  public:
    CPhysicalDisk();
    ~CPhysicalDisk();
    CPhysicalDisk(const CPhysicalDisk&) = delete;
    CPhysicalDisk& operator=(const CPhysicalDisk&) = delete;

    // Where message boxes go, and how devices are opened (tests hand in failing ones).
    void SetMessageSink(MessageSink* sink) { m_pMessages = sink ? sink : &DefaultMessageSink(); }
    void SetDeviceProvider(dev::DeviceProvider* provider);

    // Opening a drive for a command also gives the kernel the partitions of its table that it
    // lacks (left by a command stopped between the table write and the kernel update).
    bool OpenDrive(const std::string& path);
    bool IsOpen() const { return m_hDevice != nullptr; }
    void CloseDrive() { m_hDevice.reset(); }
    uint64_t DiskSize() const { return m_ullDiskSize; }
    const std::string& DrivePath() const { return m_strDrivePath; }

    // Each table command runs under the whole-disk lock from reading the table to the kernel
    // update. A caller that planned from a map can name what it chose: the free region the new
    // partition must lie in, the partition the entry must still hold; a table that changed
    // meanwhile is refused. A create is followed by the FAT32 format of the new partition
    // (clusterBytes 0: chosen by size), so both are checked before the table is written: a
    // partition FAT32 cannot hold with that cluster size is refused with nothing written.
    int CreatePartition(int slotCode, unsigned int sizeMB, uint32_t clusterBytes = 0,
                        const ByteExtent* region = nullptr);
    int DeletePartition(int entryIndex, const ByteExtent* partition = nullptr);
    // expectedPartitions, when given: the partitions the user was told would be lost; a table that
    // holds any other by the time the lock is held is refused.
    int InitializeDrive(const std::vector<ByteExtent>* expectedPartitions = nullptr);
    // A dry run: each table command and the format do every check and plan what they write,
    // then, in place of the writes, leave what they would write in DryRunReport (one line per
    // changed entry, structure or run of sectors) and succeed with nothing written.
    void SetDryRun(bool dryRun) { m_bDryRun = dryRun; }
    const std::vector<std::string>& DryRunReport() const { return m_dryRunReport; }
    // After a table command failed: whether its new table reached the disk all the same (the
    // kernel could not take it over). Its messages said so; a "could not" must not follow.
    bool TableWritten() const { return m_bTableWritten; }
    // Runs inside a table command, with the whole-disk lock held and the table just read; tests
    // pause a command there to race another one against it.
    void SetLayoutReadHook(std::function<void()> hook) { m_onLayoutRead = std::move(hook); }

    // Whether the table commands save the sectors they change in the journal (engine/journal.h)
    // before writing, so that `undo` can give them back. The front ends turn it on.
    void SetJournal(bool on) { m_bJournal = on; }

    // The Stop of a full format, read by the data-area writer before each chunk: the flag of the
    // operation that runs the format (engine/operations.h); null: a format that cannot be stopped.
    void SetCancelFlag(const std::atomic<bool>* flag) { m_pCancelFormat = flag ? flag : &m_bNeverCancel; }

    // The drive's table as it stands now; false (with the system's error) when it cannot be read.
    bool GetLayout(dev::DriveLayoutInformation* layout);

    // Formats the volume of layout entry entryIndex, found where volumePath says it lies; refused
    // when that is not exactly the entry's partition on the open drive.
    int FormatPartition(const dev::VolumeLocation& volumePath, const std::string& label, int entryIndex,
                        bool quick, ProgressSink* progress, StatusSink* notify, uint32_t clusterBytes = 0);
    int StartFormat(dev::Volume& volume, const std::string& label, const dev::PartitionInformation* partition,
                    const dev::DiskGeometry* geometry, bool quick, uint32_t clusterBytes,
                    ProgressSink* progress);

    int Fat32WriteBootSector(dev::Volume& volume, const Fat32BootSector* bs);
    int Fat32WriteFsInfo(dev::Volume& volume, const Fat32BootSector* bs);
    int Fat32WriteFAT(dev::Volume& volume, const Fat32BootSector* bs, uint32_t startSector);
    int Fat32WriteRootDirectory(dev::Volume& volume, const Fat32BootSector* bs);
    int Fat32WriteDataSector(dev::Volume& volume, const Fat32BootSector* bs, ProgressSink* progress);

    void ShowSystemError(int code);

    // Whether the last format's clearing of the data area was cut short by Stop: the volume holds
    // a complete file system, but the rest of the data area keeps its old bytes.
    bool ClearingStopped() const { return m_bClearingStopped; }

    // The drive handle; null when no drive is open.
    std::unique_ptr<dev::Drive> m_hDevice;
    StatusSink* m_hWndNotify = nullptr;
    uint64_t m_ullDiskSize = 0;

  private:
    void Warn(const std::string& text) { m_pMessages->ShowMessage(MsgIcon::Warning, text); }
    void Detail(const std::string& text) {
        if (m_hWndNotify) m_hWndNotify->ShowDetail(text);
    }
    // What the writers put on the volume, kept to be read back from the medium before the format
    // says it succeeded: every structure but the FATs' insides, whose first and last sectors stand
    // for them (a FAT of a large volume runs to hundreds of MiB).
    struct WrittenPiece {
        const char* what;
        uint64_t offset;
        std::vector<uint8_t> bytes;
    };
    void Written(const char* what, uint64_t offset, const uint8_t* bytes, size_t n);
    // Saves what a quick format is about to overwrite; the source to finish the record from, or
    // null (after saying so) when the format cannot be undone.
    std::unique_ptr<JournalSource> BeginFormatJournal(dev::Volume& volume, const Fat32BootSector& bs,
                                                      JournalRecord* record);
    int ReadBack(dev::Volume& volume);
    // Moves to a byte offset of the volume; out of the volume is the pointer-move failure.
    bool Seek(dev::Volume& volume, uint64_t offset);
    // Partition-table commands: take the lock, refuse a drive or partitions in use, write a
    // planned table.
    void AddMissingPartitions();
    bool LockForChange(const char* what);
    void LayoutRead();
    bool RefuseInUse(const char* what);
    bool RefuseBusyPartitions(const char* what, const dev::DriveLayoutInformation& layout);
    int WriteLayout(const dev::DriveLayoutInformation& layout, const char* command);
    // One table command as the runner sees it. what: a msgid naming it ("create a partition");
    // command: its name in the journal ("create").
    // check: refusals that read only the table as it stands (null when it could not be read),
    // before the in-use checks. plan: the new table; false once its refusal is shown.
    struct TableEdit {
        const char* what = nullptr;
        const char* command = nullptr;
        bool needsTable = true;  // false: a table that cannot be read does not stop the command
        std::function<bool(const dev::DriveLayoutInformation* layout)> check;
        std::function<bool(const dev::DriveLayoutInformation* layout, dev::DriveLayoutInformation* edited)>
            plan;
    };
    int RunTableEdit(const TableEdit& edit);
    int DescribeTableEdit(const dev::DriveLayoutInformation* before,
                          const dev::DriveLayoutInformation& after);

    MessageSink* m_pMessages;
    dev::DeviceProvider* m_pProvider;
    std::unique_ptr<dev::DeviceProvider> m_ownProvider;
    std::string m_strDrivePath;
    bool m_bTableWritten = false;
    bool m_bDryRun = false;  // read by the table runner and the format
    std::vector<std::string> m_dryRunReport;
    bool m_bJournal = false;
    std::function<void()> m_onLayoutRead;
    const std::atomic<bool> m_bNeverCancel{false};
    const std::atomic<bool>* m_pCancelFormat = &m_bNeverCancel;
    bool m_bClearingStopped = false;
    std::vector<WrittenPiece> m_written;
};

}  // namespace qv
