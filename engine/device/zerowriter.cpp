#include "engine/device/zerowriter.h"

#include <fcntl.h>
#include <linux/aio_abi.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <vector>

#include "engine/device/error.h"

namespace qv::dev {

uint64_t ZeroPieceBytes(double bytesPerSecond) {
    if (bytesPerSecond <= 0) return kZeroPieceMinBytes;
    const double bytes = bytesPerSecond * kZeroInFlightSeconds / kZeroPiecesInFlight;
    if (bytes >= double(kZeroPieceMaxBytes)) return kZeroPieceMaxBytes;
    return std::max(kZeroPieceMinBytes, uint64_t(bytes) / kZeroPieceMinBytes * kZeroPieceMinBytes);
}

namespace {

using Clock = std::chrono::steady_clock;

// Every piece lies on a MiB boundary of the file or device, except the first where the range
// does not start on one: direct I/O on a file system then works in whole blocks, never merging
// a partial block with its neighbour.
constexpr uint64_t kAlignBytes = uint64_t(1) << 20;

// One MiB of zeros from the kernel's fresh anonymous pages (no memset needed), handed to the
// kernel as many times as a piece needs: a 16 MiB piece is 16 vectors over the same buffer.
class Zeros {
  public:
    Zeros() {
        void* p = mmap(nullptr, kZeroPieceMinBytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        m_data = p == MAP_FAILED ? nullptr : p;
    }
    ~Zeros() {
        if (m_data) munmap(m_data, kZeroPieceMinBytes);
    }
    Zeros(const Zeros&) = delete;
    Zeros& operator=(const Zeros&) = delete;
    explicit operator bool() const { return m_data != nullptr; }
    // Vectors that add up to n bytes (n no larger than kZeroPieceMaxBytes).
    int Fill(uint64_t n, iovec* out) const {
        int count = 0;
        for (uint64_t left = n; left > 0; ++count) {
            const uint64_t take = std::min(left, kZeroPieceMinBytes);
            out[count] = {m_data, size_t(take)};
            left -= take;
        }
        return count;
    }

  private:
    void* m_data = nullptr;
};

constexpr int kMaxVectors = int(kZeroPieceMaxBytes / kZeroPieceMinBytes);

// The kernel's own asynchronous I/O (io_submit): with O_DIRECT it keeps several pieces in flight
// from one thread. Where the kernel refuses a context (aio-max-nr reached, no AIO built in), every
// piece is written in turn with pwritev instead.
class Aio {
  public:
    Aio() {
        if (syscall(SYS_io_setup, kZeroPiecesInFlight, &m_ctx) != 0) m_ctx = 0;
    }
    ~Aio() {
        if (m_ctx) syscall(SYS_io_destroy, m_ctx);
    }
    Aio(const Aio&) = delete;
    Aio& operator=(const Aio&) = delete;
    bool Async() const { return m_ctx != 0; }
    aio_context_t Context() const { return m_ctx; }

  private:
    aio_context_t m_ctx = 0;
};

struct Piece {
    uint64_t offset = 0;  // in the window
    uint64_t bytes = 0;
    uint64_t doneBytes = 0;
    bool inFlight = false;
    iocb cb{};
    iovec vec[kMaxVectors]{};
};

}  // namespace

DirectZeros WriteZerosDirect(const DirectZeroTarget& t, uint64_t offset, uint64_t n,
                             const std::function<bool(uint64_t)>& onDone, std::string* how) {
    if (offset > t.length || n > t.length - offset) {
        SetLastError(EINVAL);
        return DirectZeros::Failed;
    }
    Zeros zeros;
    if (!zeros) {
        SetLastError(ENOMEM);
        return DirectZeros::Failed;
    }
    Aio aio;
    const uint64_t end = offset + n;
    uint64_t next = offset;       // where the next piece starts
    uint64_t completed = offset;  // everything before it is written
    uint64_t credited = offset;   // everything before it is on the medium, and onDone was told
    uint64_t backStart = offset;  // a loop device's stretch whose write-back was started last
    uint64_t backPending = 0;     // its length; it counts once it has been waited for
    bool stopping = false;
    bool direct = false;       // pieces go in flight together (the kernel's AIO is there)
    bool wroteDirect = false;  // one direct write went through: the target takes them
    int error = 0, inFlight = 0;
    uint64_t largest = 0;
    const Clock::time_point start = Clock::now();
    std::deque<Piece> pieces;  // in the order of their offsets; a deque keeps their addresses

    const auto rate = [&] {
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return seconds > 0.05 ? double(credited - offset) / seconds : 0.0;
    };
    // Writes what is left of a piece at once, and waits for it.
    const auto writeNow = [&](Piece& p, int fd) -> int {
        while (p.doneBytes < p.bytes) {
            const int count = zeros.Fill(p.bytes - p.doneBytes, p.vec);
            const ssize_t r = pwritev(fd, p.vec, count, off_t(t.base + p.offset + p.doneBytes));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return r < 0 ? errno : EIO;
            p.doneBytes += uint64_t(r);
        }
        return 0;
    };
    // Hands what is left of a piece to the kernel; it completes in reap().
    const auto submit = [&](Piece& p) -> int {
        const int count = zeros.Fill(p.bytes - p.doneBytes, p.vec);
        p.cb = iocb{};
        p.cb.aio_data = reinterpret_cast<uintptr_t>(&p);
        p.cb.aio_lio_opcode = IOCB_CMD_PWRITEV;
        p.cb.aio_fildes = uint32_t(t.directFd);
        p.cb.aio_buf = reinterpret_cast<uintptr_t>(p.vec);
        p.cb.aio_nbytes = uint64_t(count);
        p.cb.aio_offset = int64_t(t.base + p.offset + p.doneBytes);
        iocb* list[1] = {&p.cb};
        while (syscall(SYS_io_submit, aio.Context(), 1, list) != 1)
            if (errno != EINTR) return errno;
        p.inFlight = true;
        ++inFlight;
        return 0;
    };
    // Waits for at least one piece in flight and books what came back.
    const auto reap = [&]() -> int {
        io_event events[kZeroPiecesInFlight];
        long got;
        do {
            got = syscall(SYS_io_getevents, aio.Context(), 1, kZeroPiecesInFlight, events, nullptr);
        } while (got < 0 && errno == EINTR);
        if (got < 0) return errno;
        int failure = 0;
        for (long i = 0; i < got; ++i) {
            Piece& p = *reinterpret_cast<Piece*>(uintptr_t(events[i].data));
            p.inFlight = false;
            --inFlight;
            if (events[i].res > 0)
                p.doneBytes += uint64_t(events[i].res);
            else if (failure == 0)
                failure = events[i].res < 0 ? int(-events[i].res) : EIO;
        }
        return failure;
    };
    // On a loop device: the write-back of the stretch completed since the last one starts, and
    // the stretch before it, started last time, is waited for and counts as done. Starting one
    // before waiting for the other keeps the disk busy while we wait.
    const auto writeBack = [&](bool last) -> int {
        const auto wait = [&](uint64_t from, uint64_t bytes) -> int {
            const off_t at = off_t(t.backingBase + from);
            if (sync_file_range(
                    t.backingFd, at, off_t(bytes),
                    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0)
                return errno;
            // Written back, the zeros are worth nothing in memory; left there they would push
            // out everything else, and every further write would wait for the kernel to reclaim.
            posix_fadvise(t.backingFd, at, off_t(bytes), POSIX_FADV_DONTNEED);
            credited = from + bytes;
            return 0;
        };
        if (completed > backStart)
            sync_file_range(t.backingFd, off_t(t.backingBase + backStart), off_t(completed - backStart),
                            SYNC_FILE_RANGE_WRITE);
        if (backPending > 0)
            if (const int e = wait(backStart - backPending, backPending); e != 0) return e;
        backPending = completed - backStart;
        backStart = completed;
        if (last && backPending > 0) {
            if (const int e = wait(backStart - backPending, backPending); e != 0) return e;
            backPending = 0;
        }
        return 0;
    };

    for (;;) {
        // Hand over pieces until enough are in flight. Until one direct write has gone through,
        // each is written at once: its answer tells whether the target takes direct I/O at all.
        while (!stopping && error == 0 && next < end && inFlight < (direct ? kZeroPiecesInFlight : 1)) {
            const uint64_t at = t.base + next;
            uint64_t bytes = std::min(ZeroPieceBytes(rate()), end - next);
            if (at % kAlignBytes != 0) bytes = std::min(bytes, kAlignBytes - at % kAlignBytes);
            Piece& p = pieces.emplace_back();
            p.offset = next;
            p.bytes = bytes;
            next += bytes;
            largest = std::max(largest, bytes);
            int e = 0;
            if (!direct) {
                e = writeNow(p, t.directFd);
                if (e == EINVAL && !wroteDirect && at % kAlignBytes != 0 && t.cachedFd >= 0) {
                    // A file system that takes direct I/O in whole blocks only: the head goes
                    // through the page cache, direct I/O starts at the boundary after it.
                    e = writeNow(p, t.cachedFd);
                } else if (e == EINVAL && !wroteDirect) {
                    // Nothing went through direct I/O, and nothing is in flight: the caller
                    // writes the range another way.
                    SetLastError(EINVAL);
                    return DirectZeros::Refused;
                } else if (e == 0) {
                    wroteDirect = true;
                    direct = aio.Async();
                }
            } else {
                e = submit(p);
            }
            if (e != 0) error = e;
        }
        if (inFlight > 0)
            if (const int e = reap(); e != 0 && error == 0) error = e;
        // A write the kernel ended early goes again for its rest.
        for (Piece& p : pieces)
            if (error == 0 && !stopping && !p.inFlight && p.doneBytes < p.bytes)
                if (const int e = submit(p); e != 0) error = e;
        while (!pieces.empty() && !pieces.front().inFlight &&
               pieces.front().doneBytes >= pieces.front().bytes) {
            completed = pieces.front().offset + pieces.front().bytes;
            pieces.pop_front();
        }
        const bool finished = inFlight == 0 && (error != 0 || stopping || next >= end);
        if (t.backingFd < 0) {
            credited = completed;
        } else if (error == 0) {
            // Written back in stretches of about what may be in flight, never under 8 MiB.
            const uint64_t stretch =
                std::max<uint64_t>(uint64_t(8) << 20, uint64_t(rate() * kZeroInFlightSeconds));
            if (completed - backStart >= stretch || finished)
                if (const int e = writeBack(finished); e != 0) error = e;
        }
        if (error == 0 && !stopping && credited > offset && !onDone(credited - offset)) stopping = true;
        if (finished || (error != 0 && inFlight == 0)) break;
    }

    if (how) {
        *how = "zeros written with direct I/O in pieces of up to " + std::to_string(largest >> 10) +
               " KiB, " + std::to_string(direct ? kZeroPiecesInFlight : 1) + " in flight";
        if (t.backingFd >= 0) *how += ", each written back from the loop device's file as it completes";
    }
    if (error != 0) {
        SetLastError(error);
        return DirectZeros::Failed;
    }
    return credited < end ? DirectZeros::Stopped : DirectZeros::Done;
}

}  // namespace qv::dev
