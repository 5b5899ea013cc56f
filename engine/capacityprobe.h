// The capacity check as pure parts: the blocks it writes, where it writes them, and what it makes of
// what came back. No device is touched here; engine/capacitycheck.h runs these over a drive.
//
// A counterfeit drive reports more than its flash holds. Writes past its real size N are lost (read
// back as something else), fail, or land on top of earlier data (the address wraps: X lands at
// X mod N). The check writes blocks that name their own address and the run they belong to at
// chosen places, reads them back past every cache, and searches for the boundary between the last
// good and the first bad place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace qv::cap {

// Every 512 bytes of a probe carry their own tag: a write that lands elsewhere, or only in part,
// shows in the piece it landed on.
constexpr uint32_t kUnitBytes = 512;
// One probe: a page, so that it is a whole sector of 512- and 4096-byte drives and a buffer
// direct I/O takes.
constexpr uint32_t kProbeBytes = 4096;
// The smallest drive the check takes: the low window and a few probes above it must fit.
constexpr uint64_t kSmallestDrive = 32ull << 20;

// What makes this run's blocks its own: random for every run, so that no block of an earlier run,
// and nothing a drive could hold by chance, passes for one of this run.
using RunKey = std::array<uint8_t, 16>;
RunKey NewRunKey();

// Fills buf with this run's blocks for drive bytes [address, address + n); n a multiple of
// kUnitBytes. Each unit holds a marker, the key, its own address, filler that depends on both (so
// that a controller cannot compress or deduplicate it) and a checksum over all of it.
void FillBlocks(const RunKey& key, uint64_t address, uint8_t* buf, size_t n);

enum class TagState : uint8_t {
    Own,      // this run's unit for the address it was read at
    Moved,    // this run's unit for another address (*other)
    Foreign,  // anything else: never written by this run, or not as written
};
TagState ReadTag(const RunKey& key, uint64_t address, const uint8_t* unit, uint64_t* other);

// A keyed 64-bit checksum, for the records of the save file.
uint64_t Checksum(const RunKey& key, const uint8_t* data, size_t n);

enum class ProbeState : uint8_t {
    Good,         // read back as written
    Lost,         // read back without an error, but not as written: the write did not stay
    WriteFailed,  // the write failed
    ReadFailed,   // the read failed (before the write too: then nothing was written there)
    Moved,        // read back as this run's block of another address: the drive wraps
};

struct ProbeResult {
    uint64_t offset = 0;  // the probe's first byte
    ProbeState state = ProbeState::Good;
    uint64_t movedFrom = 0;  // Moved: the address the block read back names (of its first unit)
};

enum class Verdict : uint8_t { Genuine, Fake, Damaged };
enum class FakeKind : uint8_t {
    None,
    Lost,      // writes past the real size do not stay
    Failing,   // writes or reads past the real size fail
    Wrapping,  // addresses past the real size land on earlier ones
};

struct Finding {
    Verdict verdict = Verdict::Genuine;
    FakeKind kind = FakeKind::None;
    uint64_t reportedBytes = 0;
    // What the drive can be trusted with, from its start: the reported size for a genuine or
    // damaged drive; for a fake, where the first probe past the last good one that did not hold
    // its data begins (so within kProbeBytes below the real size), or the size it wraps at.
    uint64_t usableBytes = 0;
    int probes = 0;     // places written and read
    int badProbes = 0;  // of those below the usable size, the ones that failed (damage)
};

struct SearchOptions {
    // The low window [0, lowBytes): rewritten after the probes of every round and before they are
    // read back, so that a small cache no longer holds them, and so that a probe that wraps into
    // it reads back as the window's block, which names where it landed.
    uint64_t lowBytes = 8ull << 20;
    // Probes per round of the boundary search.
    int probesPerRound = 32;
};

// The smallest size a wrapping drive is looked for at.
constexpr uint64_t kSmallestWrap = 16ull << 20;

// The search over one drive: NextRound says where to probe, Record takes what came back, until
// Done. The first round surveys the drive (its last block, an even grid, halvings from the top,
// and the multiples of 1, 3, 5 and 7 times a power of two, where a wrapping drive's addresses meet
// the low window); later rounds narrow the boundary between the last good and the first bad probe
// and pin down the size a wrapping drive wraps at.
class CapacitySearch {
  public:
    CapacitySearch(uint64_t lengthBytes, uint32_t sectorBytes, SearchOptions options = {});

    // The next round's probe offsets, ascending: each kProbeBytes long, at a sector multiple, inside
    // the drive and above the low window, none probed before. Empty when the search is done.
    std::vector<uint64_t> NextRound();
    // What a round's probes read back.
    void Record(const std::vector<ProbeResult>& results);
    // Bytes at a and b hold the same place of the medium: a save read found this run's block of
    // one at the other.
    void AddWrapEvidence(uint64_t a, uint64_t b);
    bool Done() const { return m_done; }
    // Rounds done, and an estimate of those still to come (for progress).
    int Rounds() const { return m_round; }
    int RoundsLeft() const;
    Finding Result() const;
    const SearchOptions& Options() const { return m_options; }

  private:
    std::vector<uint64_t> SurveyRound() const;
    void TailBounds(uint64_t* lo, uint64_t* hi) const;
    bool TailSettled() const;
    std::vector<uint64_t> WrapTests() const;

    uint64_t m_length;
    uint32_t m_sectorBytes;
    SearchOptions m_options;
    std::map<uint64_t, ProbeResult> m_seen;
    uint64_t m_wrapGcd = 0;        // every difference known to be a multiple of the wrap size divides this
    std::set<uint64_t> m_notWrap;  // distances known not to be multiples of it
    bool m_wrapPending = false;    // the last round tested the wrap size
    int m_round = 0;
    bool m_done = false;
};

}  // namespace qv::cap
