// The open physical drive: partition-table commands and the FAT32 format.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/device/device.h"
#include "engine/fat32.h"
#include "engine/sinks.h"

namespace qv {

// Set by the Stop command, read by the data-area writer before each chunk.
extern std::atomic<bool> g_bCancelFormat;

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

    bool OpenDrive(const std::string& path);
    bool IsOpen() const { return m_hDevice != nullptr; }
    void CloseDrive() { m_hDevice.reset(); }
    uint64_t DiskSize() const { return m_ullDiskSize; }
    const std::string& DrivePath() const { return m_strDrivePath; }

    // A create is followed by the FAT32 format of the new partition (clusterBytes 0: chosen by
    // size), so both are checked before the table is written: a partition FAT32 cannot hold
    // with that cluster size is refused with nothing written.
    int CreatePartition(int slotCode, unsigned int sizeMB, uint32_t clusterBytes = 0);
    int DeletePartition(int entryIndex);
    int InitializeDrive();

    int FormatPartition(const std::string& volumePath, const std::string& label, int entryIndex, bool quick,
                        ProgressSink* progress, StatusSink* notify, uint32_t clusterBytes = 0);
    int StartFormat(dev::Volume& volume, const std::string& label, const dev::PartitionInformation* partition,
                    const dev::DiskGeometry* geometry, bool quick, uint32_t clusterBytes,
                    ProgressSink* progress);

    int Fat32WriteBootSector(dev::Volume& volume, const Fat32BootSector* bs);
    int Fat32WriteFsInfo(dev::Volume& volume, const Fat32BootSector* bs);
    int Fat32WriteFAT(dev::Volume& volume, const Fat32BootSector* bs, uint32_t startSector);
    int Fat32WriteRootDirectory(dev::Volume& volume, const Fat32BootSector* bs);
    int Fat32WriteDataSector(dev::Volume& volume, const Fat32BootSector* bs, ProgressSink* progress);

    void ShowSystemError(int code);

    // The drive handle; null when no drive is open.
    std::unique_ptr<dev::Drive> m_hDevice;
    StatusSink* m_hWndNotify = nullptr;
    uint64_t m_ullDiskSize = 0;

  private:
    void Warn(const std::string& text) { m_pMessages->ShowMessage(MsgIcon::Warning, text); }
    // Moves to a byte offset of the volume; out of the volume is the pointer-move failure.
    bool Seek(dev::Volume& volume, uint64_t offset);
    // Partition-table commands: refuse a drive whose file systems are mounted; write a planned table.
    bool RefuseInUse(const char* what);
    int WriteLayout(const dev::DriveLayoutInformation& layout);

    MessageSink* m_pMessages;
    dev::DeviceProvider* m_pProvider;
    std::unique_ptr<dev::DeviceProvider> m_ownProvider;
    std::string m_strDrivePath;
};

}  // namespace qv
