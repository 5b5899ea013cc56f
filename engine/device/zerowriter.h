// Zeros written over a range of an image file or a block device straight to the medium: large
// aligned pieces with direct I/O, several in flight at once, sized by the rate the medium takes
// them so that a stop is never more than a fraction of a second of writing away.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qv::dev {

// How many pieces are in flight at once, and the bounds of one piece. dd's 16 MiB is the
// largest: beyond it a piece only makes the bar move in coarser steps.
constexpr int kZeroPiecesInFlight = 4;
constexpr uint64_t kZeroPieceMinBytes = uint64_t(1) << 20;
constexpr uint64_t kZeroPieceMaxBytes = uint64_t(16) << 20;
// What may be in flight when a stop comes, in seconds of the measured rate: a write already sent
// finishes, so this is how long a stop can take to end the writing.
constexpr double kZeroInFlightSeconds = 0.25;

// The size of the next piece at a measured rate (bytes a second; 0 before anything completed):
// whole MiB, within the bounds, with at most kZeroInFlightSeconds of writing in flight.
uint64_t ZeroPieceBytes(double bytesPerSecond);

// Where the zeros go. The range [offset, offset + n) passed below is counted from base.
struct DirectZeroTarget {
    int directFd = -1;  // opened with O_DIRECT
    int cachedFd = -1;  // the same file without it, for a head that direct I/O will not take
    uint64_t base = 0;
    uint64_t length = 0;  // the window's length: nothing at or past it is ever written
    // A loop device hands the writes to its backing file's page cache, where they would sit for
    // gigabytes before the disk sees them. With that file given (-1: none; a block device's
    // completed direct writes are on the medium, and so are an image file's), it is flushed
    // after each stretch that completes, beside the writes that follow, and a stretch counts as
    // done once its flush has (it is then dropped from the file's cache): the bar and the time
    // left count only what the disk holds. flushBase: where byte 0 of the window lies in the file.
    // (An image file flushed the same way, for the journal entries of its new blocks, took 10-20 %
    // longer over 8 GiB than with one flush at the end.)
    int flushFd = -1;
    uint64_t flushBase = 0;
    std::string flushName;  // in words, for the report: "the loop device's file"
};

enum class DirectZeros {
    Done,     // the range is written
    Stopped,  // onDone asked to stop; what it was last told is written
    Failed,   // a write failed: LastError() says why
    Refused,  // the target takes no direct I/O here; nothing was written by it
};

// Writes zeros over [offset, offset + n) of the window. onDone(bytes) is told, in order, how many
// bytes from offset are written (and, on a loop device, written back); returning false starts no
// further write, and those already sent finish before this returns. *how names what was done, for
// a verbose report.
DirectZeros WriteZerosDirect(const DirectZeroTarget& target, uint64_t offset, uint64_t n,
                             const std::function<bool(uint64_t)>& onDone, std::string* how);

}  // namespace qv::dev
