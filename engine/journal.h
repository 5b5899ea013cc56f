// The journal of changes: before a command writes to a drive, the old contents of every sector it
// is about to change go into a file of their own in the state folder, with the drive's identity
// and checksums of the old and the new bytes, so that the change can be given back later
// (engine/undo.h). Root-only: the saved sectors hold tables and, for a format, file names.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/device/device.h"

namespace qv {

// One stretch of the drive a change writes, in the order the change writes them.
struct JournalExtent {
    uint64_t offset = 0;  // bytes from the start of the drive, a whole sector
    uint64_t bytes = 0;   // whole sectors
};

// A change as the journal holds it.
struct JournalEntry {
    std::string name;       // its file in the journal folder
    int64_t time = 0;       // when it was begun, seconds since the epoch
    std::string command;    // what made it: "init", "delete", "create", "format", "undo"
    std::string identity;   // the drive's (dev::Drive::Identity)
    std::string drivePath;  // the path the change went through, to show
    uint32_t sectorBytes = 0;
    std::string undoes;  // for an undo: the name of the change it gave back
    // An undo's writes all went through; a format's checksums of its new bytes are recorded.
    bool complete = false;
    std::vector<JournalExtent> extents;

    uint64_t SavedBytes() const;
};

// How much the journal keeps: the newest changes of each drive, and all of them together.
struct JournalLimits {
    size_t changesPerDrive = 8;
    uint64_t totalBytes = uint64_t(1) << 30;
};
// The limits, the total from QUORVANE_JOURNAL_BYTES when that is set (for tests of the cap).
JournalLimits CurrentJournalLimits();

// One change being recorded. Begin saves the old bytes and the new bytes' checksums and flushes
// the file and its folder before it returns true: only then may the first byte be written.
// Where a change's old bytes are read from: the drive itself, or a volume on it (base: where the
// volume starts on the drive), with the drive's identity and path.
struct JournalSource {
    dev::Device& device;
    uint64_t base = 0;
    std::string identity;
    std::string drivePath;
};

// What an extent holds after the change where that is known before it is written and is mostly
// zeros (a FAT after a format: its first entries, every cluster free): zeros but for the pieces.
// Its checksums are then computed up front instead of read back after the change.
struct JournalZerosBut {
    size_t extent = 0;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> pieces;  // offset in the extent, bytes
};

// Why a change cannot be kept: the reason, and whether that is because of the cap (the caller
// says "this change cannot be undone") or because the journal could not be written.
struct JournalRefusal : Error {
    bool tooLarge = false;
};

class JournalRecord {
  public:
    // newBytes holds one buffer for each extent, as it will be written; empty when the change
    // computes them as it goes (a format), which Commit then records, reading back only the
    // extents that zeroed does not describe.
    Result<void, JournalRefusal> Begin(const JournalSource& source, const std::string& command,
                                       const std::vector<JournalExtent>& extents,
                                       const std::vector<std::vector<uint8_t>>& newBytes,
                                       const std::string& undoes,
                                       const std::vector<JournalZerosBut>& zeroed = {});
    Result<void, JournalRefusal> Begin(dev::Drive& drive, const std::string& command,
                                       const std::vector<JournalExtent>& extents,
                                       const std::vector<std::vector<uint8_t>>& newBytes,
                                       const std::string& undoes) {
        return Begin(JournalSource{drive, 0, drive.Identity(), drive.Path()}, command, extents, newBytes,
                     undoes);
    }
    // Records the checksums of what the change wrote, read back from source once its writes are
    // flushed, and marks the change complete.
    bool Commit(const JournalSource& source);
    // Marks the change's writes done (an undo that went through to its end).
    bool MarkComplete();
    // Forgets a change none of whose bytes were written.
    void Discard();
    const std::string& Name() const { return m_name; }

  private:
    std::string m_name;
    uint64_t m_completeAt = 0;  // where the file says whether it is complete
    std::vector<JournalExtent> m_extents;
    std::vector<bool> m_known;  // extents whose new checksums Begin already wrote
    uint32_t m_sectorBytes = 0;
    uint64_t m_sumsAt = 0;
};

// The changes of a drive, newest first; an error when the journal cannot be read (a missing
// journal is no error: it holds nothing).
Result<std::vector<JournalEntry>> ListJournal(const std::string& identity);

// What one sector of a change holds now.
enum class SectorState { Old, New, Other };

// A change's saved bytes and checksums, opened for an undo.
class JournalReader {
  public:
    ~JournalReader();
    Status Open(const JournalEntry& entry);
    // The old bytes of extent i, whole; false when they cannot be read or do not match their
    // checksum (a journal file damaged since).
    bool OldBytes(size_t extent, std::vector<uint8_t>* out);
    // The checksum of what sector s of extent i held after the change.
    uint64_t NewSum(size_t extent, uint64_t sector) const;
    // Whether the checksums of every sector's new bytes are recorded: a change cut short before
    // its record was finished may say it is complete while some of them never reached the disk.
    bool Finished() const { return m_finished; }

  private:
    JournalEntry m_entry;
    int m_fd = -1;
    uint64_t m_dataAt = 0;
    std::vector<uint64_t> m_oldSums, m_newSums;  // per sector, in extent order
    std::vector<uint64_t> m_firstSector;         // index of each extent's first sector in them
    bool m_finished = false;
};

// Removes a change from the journal.
bool RemoveFromJournal(const std::string& name);

// The checksum the journal keeps of a sector.
uint64_t SectorSum(const uint8_t* data, size_t n);

}  // namespace qv
