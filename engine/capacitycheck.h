// The capacity check over a drive (the pure parts are engine/capacityprobe.h), the file it saves
// overwritten blocks in, and what it found, kept for the scan.
//
// Nothing on a drive is lost by checking it: every block is read and appended to a root-only file
// named after the drive (engine/statedir.h), which is flushed before the block is overwritten, and
// written back once the round of probes is done. A check that is killed leaves the file; the next
// check, and every command that writes to the drive, writes it back first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/capacityprobe.h"
#include "engine/device/device.h"
#include "engine/operations.h"
#include "engine/sinks.h"

namespace qv {

// What a capacity check found that a drive really holds, when that is less than it reports; 0
// when no check found less (or none was made). The drive is named by its identity
// (dev::Drive::Identity).
uint64_t CheckedCapacity(const std::string& identity);
// The same for an open drive; its identity is worked out only when records exist at all.
uint64_t CheckedCapacity(const dev::Drive& drive);
// Keeps what a check found (usable less than reported) for the scan; with usable equal to reported,
// forgets what an earlier check found. False when the state folder cannot take it.
bool RememberCapacity(const std::string& identity, uint64_t usableBytes, uint64_t reportedBytes);

// Writes back what a stopped capacity check of this drive saved, if anything, before a command
// writes to the drive; says so through messages. A saved block is written back only where the drive
// still holds that check's block: whatever else is there was not changed by the check, or was
// written since, and stays. False after the message when the command must not go on: the drive is
// in use, its lock is held elsewhere, or blocks could not be written back (the file then stays).
// lockHeld: the caller holds the drive's whole-disk lock already.
bool RestoreAfterStoppedCheck(dev::Drive& drive, MessageSink& messages, bool lockHeld = false);

// The capacity check of one whole drive, for the window and the command line.
class CCapacityCheck : public CFormatStop {
  public:
    struct Result {
        cap::Finding finding;
        double seconds = 0;
        bool stopped = false;  // Stop ended it early: there is no finding, and the drive is as it was
    };

    explicit CCapacityCheck(MessageSink& messages);
    ~CCapacityCheck();

    // Tests hand in devices that fail or lie; search options make rounds smaller.
    void SetDeviceProvider(dev::DeviceProvider* provider) { m_pProvider = provider; }
    void SetSearchOptions(const cap::SearchOptions& options) { m_searchOptions = options; }

    // Opens the drive and refuses what cannot be checked: a partition, a drive too small or with
    // sectors larger than a probe. False after the message. Clears Stop: a Stop from now on, even
    // before Run has begun, stops the check.
    bool Open(const std::string& drivePath, const dev::OpenOptions& options = {});
    uint64_t ReportedBytes() const;
    // What is about to happen, for the question before it starts.
    std::string Question() const;
    // The whole check under the drive's lock: what a stopped check left is written back, a drive in
    // use is refused, the probes run, everything is written back and flushed. 0 with Result()
    // (also when stopped), 1 after the failure's messages.
    int Run(ProgressSink* progress);
    const Result& GetResult() const { return m_result; }
    // The finding in words a user reads ("This drive holds about 15.9 GB, not 2048.0 GB. ...").
    std::string Summary() const;

  private:
    MessageSink& m_messages;
    dev::DeviceProvider* m_pProvider = nullptr;
    cap::SearchOptions m_searchOptions;
    std::unique_ptr<dev::Drive> m_drive;
    std::string m_path;
    Result m_result;
};

}  // namespace qv
