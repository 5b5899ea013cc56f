// What a user does to a drive, once for both front ends: create and format a partition, delete
// one, initialise a drive, format a volume. Each operation holds its whole message chain, the
// checks that keep a drive in use or a table that changed from being written, and its wait for
// a new volume; it reports through the message, status and progress sinks it is given. The window
// and the command line only read what the user chose, call the steps in order, and present.
//
// The drive scan, the fifth operation, is ScanDrive (engine/scan.h): it writes nothing and has
// no chain of its own beyond its error text.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/device/device.h"
#include "engine/physicaldisk.h"
#include "engine/scan.h"
#include "engine/sinks.h"

namespace qv {

// How long a new partition's volume is waited for, and how often it is looked for meanwhile.
constexpr int kNewVolumeWaitMs = 5000;
constexpr int kNewVolumePollMs = 100;

// A byte count for people: "512 B", "1.5 GiB".
std::string HumanBytes(uint64_t bytes);

// The Stop of a full format: set from the front end's thread (or a signal handler), read by the
// data-area writer before each chunk. Each format operation has its own.
class CFormatStop {
  public:
    void Cancel() { m_bCancelFormat.store(true); }
    bool CancelRequested() const { return m_bCancelFormat.load(); }
    // The flag itself, for a signal handler: storing to a lock-free atomic is all one may do.
    std::atomic<bool>* CancelFlag() { return &m_bCancelFormat; }

  protected:
    void Reset() { m_bCancelFormat.store(false); }
    std::atomic<bool> m_bCancelFormat{false};
};

// Creates a FAT32 partition in a free region of the map and formats it. The steps run in this
// order; the format may run on a worker thread, everything before it on the caller's.
class CCreateAndFormat : public CFormatStop {
  public:
    struct Request {
        MapRegion region;  // the free region as the map showed it
        uint32_t sizeMB = 0;
        std::string label;  // UTF-8
        bool quick = false;
        uint32_t clusterBytes = 0;  // 0: chosen by size
    };
    enum class Created {
        Yes,
        No,        // nothing was created; the region still takes a partition
        NoVolume,  // the partition may exist, but its volume was not found: it is not formatted
    };

    // status: the status line while the partition is created (the format is given its own).
    CCreateAndFormat(CPhysicalDisk& disk, MessageSink& messages, StatusSink& status);

    // Opens the drive; false after the message that says why it cannot be.
    bool Open(const std::string& drivePath);
    // The size against the region's bounds, both inclusive; false after the message naming the
    // bound.
    bool CheckSize(const MapRegion& region, uint32_t sizeMB);
    // Writes the new partition (refused when the drive is not the one the map was read from, or
    // its table no longer holds the region as the map showed it), then finds its volume by where
    // it lies: the kernel's node for exactly its extent (waited for), or its bytes of an image
    // file. On failure the status line is emptied.
    Created Create(const Request& request);
    // The new volume: where it lies, and how it is named to the user (its node, or its number on
    // an image file, and its letter while letters last).
    const dev::VolumeLocation& Volume() const { return m_volume; }
    char Letter() const { return m_chLetter; }
    std::string VolumeName() const;
    int Entry() const { return m_nEntry; }
    uint64_t PartitionBytes() const { return m_ullPartitionBytes; }

    // Before the format starts: Stop cleared, the status line says it is formatting.
    void BeginFormat();
    // The format of the new volume: 0 (also when stopped), or 1 after its failure chain. Closes
    // the drive. May run on a worker thread with sinks that are safe there.
    int Format(ProgressSink* progress, StatusSink* status);
    // The outcome as the last message of the chain; a format whose clearing Stop cut short says
    // so.
    void ReportOutcome(int result);

    // How the wait for the new volume passes each poll interval: a sleep, unless the front end
    // has something to do meanwhile (the window keeps drawing).
    void SetPause(std::function<void(int ms)> pause) { m_pause = std::move(pause); }

  private:
    CPhysicalDisk& m_disk;
    MessageSink& m_messages;
    StatusSink& m_status;
    std::function<void(int)> m_pause;
    Request m_request;
    dev::VolumeLocation m_volume;
    char m_chLetter = 0;
    int m_nEntry = -1;
    uint64_t m_ullPartitionBytes = 0;
};

// Deletes the last partition of a drive: Open, Check, Confirm, Run.
class CDeletePartition {
  public:
    CDeletePartition(CPhysicalDisk& disk, MessageSink& messages);
    bool Open(const std::string& drivePath);
    // Only the last partition, the one the trailing free space follows, can go, and only on the
    // drive the map was read from; false after the message (and the drive is closed). A GPT disk
    // is one region and no partition: it passes here, and the table command refuses it with its
    // own reason.
    bool Check(const std::vector<MapRegion>& regions, int index);
    // Asks before anything is written, naming the partition (by every name it has, what it holds,
    // its size) and the drive; false when the user declines.
    bool Confirm();
    // Deletes the partition that Check accepted, refused when the entry no longer holds it. The
    // drive is closed afterwards.
    bool Run();
    const MapRegion& Region() const { return m_region; }

  private:
    CPhysicalDisk& m_disk;
    MessageSink& m_messages;
    MapRegion m_region;
};

// Writes an empty partition table to a drive.
class CInitializeDrive {
  public:
    CInitializeDrive(CPhysicalDisk& disk, MessageSink& messages);
    // Asks, naming the drive and every partition of its map that will be lost; false when the
    // user declines. The map is what Run holds the table to: a table that holds other partitions
    // by then is refused.
    bool Confirm(const std::string& drivePath, const std::vector<MapRegion>& regions);
    // Opens the drive; refused when it is not the drive the map was read from.
    bool Open(const std::string& drivePath);
    // The drive is closed afterwards.
    bool Run();

  private:
    CPhysicalDisk& m_disk;
    MessageSink& m_messages;
    dev::DriveKey m_drive;
    std::vector<ByteExtent> m_expected;
    bool m_bExpectationKnown = false;
};

// Formats one existing volume: a partition device, a drive letter, UUID=, LABEL=, PARTUUID=, or an
// image file that holds one bare volume.
class CFormatVolume : public CFormatStop {
  public:
    struct Request {
        std::string target;
        // When given, a letter must name a volume of one of these image files.
        std::vector<std::string> images;
        dev::OpenOptions options;
        std::string label;  // UTF-8
        bool quick = false;
        uint32_t clusterBytes = 0;
        bool dryRun = false;   // every check, then what would be written, and nothing written
        bool journal = false;  // save what a quick format overwrites, for undo (CPhysicalDisk::SetJournal)
    };
    CFormatVolume(MessageSink& messages, StatusSink& status);
    ~CFormatVolume();

    // Opens the volume; false after the failure chain.
    bool Open(const Request& request);
    uint32_t SectorBytes() const;
    uint64_t LengthBytes() const;
    // The drive the opened volume lies on, and where on it.
    std::string DrivePath() const { return m_volume->DrivePath(); }
    uint64_t StartOnDrive() const { return m_volume->StartOnDrive(); }
    // Finds the volume's partition on its drive; refuses a letter that moved to another drive, a
    // GPT drive, a partition the table no longer holds and a whole drive that carries a table.
    bool Identify();
    // What is about to be erased: the drive, where on it, how large, and what it holds now.
    std::string Question() const;
    int Run(ProgressSink* progress);
    void ReportOutcome(int result);
    // After a dry run: what the format would write, and the volume it names.
    const std::vector<std::string>& DryRunReport() const { return m_dryRunReport; }
    std::string VolumeText() const;

  private:
    bool RefuseElsewhere(const std::string& drivePath);
    std::vector<std::string> m_dryRunReport;
    bool m_bClearingStopped = false;

    MessageSink& m_messages;
    StatusSink& m_status;
    Request m_request;
    char m_letter = 0;
    dev::VolumeLocation m_where;
    std::unique_ptr<dev::Volume> m_volume;
    dev::PartitionInformation m_partition{};
    dev::DiskGeometry m_geometry{};
};

}  // namespace qv
