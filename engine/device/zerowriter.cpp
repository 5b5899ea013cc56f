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
        // A slot for every piece, and one for a flush beside them.
        if (syscall(SYS_io_setup, kZeroPiecesInFlight + 1, &m_ctx) != 0) m_ctx = 0;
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

// Bytes a second over about the last second: pieces and stretches follow the medium's speed as
// it is now, not the average since the start, which the first small pieces and flushes keep low.
class RecentRate {
  public:
    void Add(double seconds, uint64_t bytes) {
        if (!m_samples.empty() && bytes <= m_samples.back().bytes) return;
        m_samples.push_back({seconds, bytes});
        while (m_samples.size() > 2 && m_samples[1].seconds <= seconds - 1.0) m_samples.pop_front();
    }
    double Rate() const {
        if (m_samples.size() < 2) return 0;
        const double span = m_samples.back().seconds - m_samples.front().seconds;
        return span > 0.02 ? double(m_samples.back().bytes - m_samples.front().bytes) / span : 0;
    }

  private:
    struct Sample {
        double seconds;
        uint64_t bytes;
    };
    std::deque<Sample> m_samples;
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
    uint64_t flushingTo = 0;      // a flush in flight makes everything before this durable
    bool flushing = false;
    bool stopping = false;
    bool direct = false;       // pieces go in flight together (the kernel's AIO is there)
    bool wroteDirect = false;  // one direct write went through: the target takes them
    int error = 0, inFlight = 0;
    uint64_t largest = 0;
    const Clock::time_point start = Clock::now();
    std::deque<Piece> pieces;  // in the order of their offsets; a deque keeps their addresses
    iocb flushCb{};

    // How fast the target takes the writes, and how fast they reach the medium: the same but on a
    // loop device, whose writes land in its file's cache first. Pieces and the stretches between
    // flushes are sized by the medium's speed.
    RecentRate taken, kept;
    const auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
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
    const auto submitOne = [&](iocb* cb) -> int {
        iocb* list[1] = {cb};
        while (syscall(SYS_io_submit, aio.Context(), 1, list) != 1)
            if (errno != EINTR) return errno;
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
        if (const int e = submitOne(&p.cb); e != 0) return e;
        p.inFlight = true;
        ++inFlight;
        return 0;
    };
    // A flush finished: what was written before it was sent is on the medium.
    const auto flushed = [&] {
        flushing = false;
        // Written back, the zeros are worth nothing in the file's cache; left there they would
        // push out everything else.
        posix_fadvise(t.flushFd, off_t(t.flushBase + credited), off_t(flushingTo - credited),
                      POSIX_FADV_DONTNEED);
        credited = flushingTo;
    };
    // A loop device's file is flushed beside the writes: the kernel runs an AIO flush from a
    // worker of its own, so the writes go on meanwhile (and its work does not count as ours).
    // Flushing the file rather than the loop device keeps the device's worker free for the writes
    // (it would write the file back first, holding up every write behind it). Where the kernel's
    // AIO takes no flush, it is done here and waited for.
    const auto flush = [&]() -> int {
        flushingTo = completed;
        flushing = true;
        if (aio.Async()) {
            flushCb = iocb{};
            flushCb.aio_lio_opcode = IOCB_CMD_FDSYNC;
            flushCb.aio_fildes = uint32_t(t.flushFd);
            const int e = submitOne(&flushCb);
            if (e == 0) return 0;
            if (e != EINVAL) return e;
        }
        while (fdatasync(t.flushFd) != 0)
            if (errno != EINTR) return errno;
        flushed();
        return 0;
    };
    // Waits for at least one request in flight and books what came back.
    const auto reap = [&]() -> int {
        io_event events[kZeroPiecesInFlight + 1];
        long got;
        do {
            got = syscall(SYS_io_getevents, aio.Context(), 1, kZeroPiecesInFlight + 1, events, nullptr);
        } while (got < 0 && errno == EINTR);
        if (got < 0) return errno;
        int failure = 0;
        for (long i = 0; i < got; ++i) {
            const int64_t res = events[i].res;
            if (events[i].data == 0) {
                if (res < 0 && failure == 0) failure = int(-res);
                if (res >= 0) flushed();
                flushing = false;
                continue;
            }
            Piece& p = *reinterpret_cast<Piece*>(uintptr_t(events[i].data));
            p.inFlight = false;
            --inFlight;
            if (res > 0)
                p.doneBytes += uint64_t(res);
            else if (failure == 0)
                failure = res < 0 ? int(-res) : EIO;
        }
        return failure;
    };

    // The stretch each flush covers: about what may be in flight at the speed the flushes show,
    // never under 8 MiB. The writes run at most two stretches ahead of what is flushed: into a
    // loop device's file they go at the speed of memory, and unchecked they would make each flush
    // cover gigabytes, the bar jump, and a stop wait for all of it to reach the disk.
    const auto stretch = [&] {
        return std::max<uint64_t>(uint64_t(8) << 20, uint64_t(kept.Rate() * kZeroInFlightSeconds));
    };
    const auto mayRunAhead = [&] { return t.flushFd < 0 || next - credited < 2 * stretch(); };

    for (;;) {
        // Hand over pieces until enough are in flight. Until one direct write has gone through,
        // each is written at once: its answer tells whether the target takes direct I/O at all.
        while (!stopping && error == 0 && next < end && inFlight < (direct ? kZeroPiecesInFlight : 1) &&
               mayRunAhead()) {
            const uint64_t at = t.base + next;
            const double rate = t.flushFd >= 0 ? kept.Rate() : taken.Rate();
            uint64_t bytes = std::min(ZeroPieceBytes(rate), end - next);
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
        if (inFlight > 0 || flushing)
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
        taken.Add(seconds(), completed - offset);
        const bool written = inFlight == 0 && (error != 0 || stopping || next >= end);
        if (t.flushFd < 0) {
            credited = completed;
        } else if (error == 0 && !stopping && !flushing && completed > credited) {
            if (completed - credited >= stretch() || written || !mayRunAhead())
                if (const int e = flush(); e != 0) error = e;
        }
        kept.Add(seconds(), credited - offset);
        if (error == 0 && !stopping && credited > offset && !onDone(credited - offset)) stopping = true;
        const bool settled = t.flushFd < 0 || credited >= completed || stopping || error != 0;
        if (written && !flushing && settled) break;
    }

    if (how) {
        *how = "zeros written with direct I/O in pieces of up to " + std::to_string(largest >> 10) +
               " KiB, " + std::to_string(direct ? kZeroPiecesInFlight : 1) + " in flight";
        if (t.flushFd >= 0) *how += ", " + t.flushName + " flushed as they complete";
    }
    if (error != 0) {
        SetLastError(error);
        return DirectZeros::Failed;
    }
    return credited < end ? DirectZeros::Stopped : DirectZeros::Done;
}

}  // namespace qv::dev
