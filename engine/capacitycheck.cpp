// The capacity check's I/O: the save file written ahead of every overwrite, the rounds of probes,
// the write-back, and the record of what was found.
#include "engine/capacitycheck.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "engine/device/error.h"
#include "engine/device/sysfs.h"
#include "engine/partitionops.h"
#include "engine/statedir.h"
#include "engine/text/tr.h"

namespace qv {

namespace {

using cap::kProbeBytes;
using cap::kUnitBytes;

// How long the check waits for another program's whole-disk lock.
constexpr int kLockWaitMs = 5000;
// The low window is read, saved and written in pieces of this size.
constexpr size_t kChunkBytes = 1 << 20;

std::string SaveName(const std::string& identity) {
    return "capacity-" + identity + ".saved";
}
std::string FoundName(const std::string& identity) {
    return "capacity-" + identity + ".found";
}

// The save file: a header, then one record per saved stretch of the drive, appended as the check
// goes. Every record is flushed before its bytes are overwritten, so a file cut short by a crash
// ends in a record whose bytes were never overwritten; the reader stops at the first record that
// is not whole.
constexpr char kSaveMagic[8] = {'Q', 'V', 's', 'a', 'v', 'e', 'd', 0x01};
#pragma pack(push, 1)
struct SaveHeader {
    char magic[8];
    uint32_t version;     // 1
    uint32_t unitBytes;   // kUnitBytes: the granule the write-back decides in
    uint8_t key[16];      // the run's key: only blocks carrying it are written back over
    uint64_t driveBytes;  // the drive's length when it was checked
    uint8_t reserved[16];
    uint64_t checksum;  // of the bytes before it
};
struct SaveRecord {
    uint64_t offset;    // where on the drive
    uint64_t length;    // bytes that follow
    uint64_t checksum;  // of offset, length and the bytes
};
#pragma pack(pop)
static_assert(sizeof(SaveHeader) == 64);
static_assert(sizeof(SaveRecord) == 24);
// The largest record the reader accepts: the low window's pieces are the largest written.
constexpr uint64_t kLargestRecord = 16 << 20;

uint64_t RecordChecksum(const cap::RunKey& key, uint64_t offset, const uint8_t* data, size_t n) {
    return cap::Checksum(key, data, n) ^ (offset * 0x9E3779B97F4A7C15ull) ^
           (uint64_t(n) * 0xC2B2AE3D27D4EB4Full);
}

struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t, FreeDeleter>;
// Direct I/O takes page-aligned buffers.
Buffer Aligned(size_t n) {
    return Buffer(static_cast<uint8_t*>(std::aligned_alloc(4096, (n + 4095) / 4096 * 4096)));
}

bool WriteAll(int fd, const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

bool ReadAllAt(int fd, void* data, size_t n, uint64_t at) {
    auto* p = static_cast<uint8_t*>(data);
    while (n > 0) {
        const ssize_t r = pread(fd, p, n, off_t(at));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        at += uint64_t(r);
        n -= size_t(r);
    }
    return true;
}

class SaveWriter {
  public:
    ~SaveWriter() {
        if (m_fd >= 0) close(m_fd);
    }
    // A new file with its header, flushed together with the folder that holds its name.
    bool Create(StateDir& dir, const std::string& name, const cap::RunKey& key, uint64_t driveBytes) {
        m_key = key;
        m_fd = openat(dir.Fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_fd < 0) return false;
        SaveHeader h{};
        std::memcpy(h.magic, kSaveMagic, sizeof h.magic);
        h.version = 1;
        h.unitBytes = kUnitBytes;
        std::memcpy(h.key, key.data(), key.size());
        h.driveBytes = driveBytes;
        h.checksum = cap::Checksum(key, reinterpret_cast<const uint8_t*>(&h), offsetof(SaveHeader, checksum));
        return WriteAll(m_fd, &h, sizeof h) && fsync(m_fd) == 0 && dir.Sync();
    }
    bool Append(uint64_t offset, const uint8_t* data, size_t n) {
        SaveRecord r{offset, n, RecordChecksum(m_key, offset, data, n)};
        return WriteAll(m_fd, &r, sizeof r) && WriteAll(m_fd, data, n);
    }
    bool Sync() { return fdatasync(m_fd) == 0; }

  private:
    int m_fd = -1;
    cap::RunKey m_key{};
};

struct SavedRecord {
    uint64_t offset, length, at;  // at: where its bytes lie in the file
};
struct SavedBlocks {
    cap::RunKey key{};
    uint64_t driveBytes = 0;
    bool headerWhole = false;  // false: cut short before anything was overwritten
    std::vector<SavedRecord> records;
};

// Reads the header and the whole records; false for a file that is not a save file at all.
bool ParseSaveFile(int fd, SavedBlocks* out) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    const uint64_t size = uint64_t(st.st_size);
    SaveHeader h{};
    if (size < sizeof h) return true;  // the header itself was cut short: nothing was overwritten
    if (!ReadAllAt(fd, &h, sizeof h, 0) || std::memcmp(h.magic, kSaveMagic, sizeof h.magic) != 0 ||
        h.version != 1 || h.unitBytes != kUnitBytes)
        return false;
    std::memcpy(out->key.data(), h.key, out->key.size());
    if (h.checksum !=
        cap::Checksum(out->key, reinterpret_cast<const uint8_t*>(&h), offsetof(SaveHeader, checksum)))
        return false;
    out->driveBytes = h.driveBytes;
    out->headerWhole = true;
    uint64_t at = sizeof h;
    std::vector<uint8_t> data;
    while (at + sizeof(SaveRecord) <= size) {
        SaveRecord r{};
        if (!ReadAllAt(fd, &r, sizeof r, at)) break;
        if (r.length == 0 || r.length > kLargestRecord || r.length % kUnitBytes != 0 ||
            r.offset > h.driveBytes || r.length > h.driveBytes - r.offset || at + sizeof r + r.length > size)
            break;
        data.resize(size_t(r.length));
        if (!ReadAllAt(fd, data.data(), data.size(), at + sizeof r) ||
            RecordChecksum(out->key, r.offset, data.data(), data.size()) != r.checksum)
            break;
        out->records.push_back({r.offset, r.length, at + sizeof r});
        at += sizeof r + r.length;
    }
    return true;
}

struct WriteBack {
    uint64_t sectors = 0;  // sectors written back
    uint64_t failed = 0;   // sectors that could not be
};

// Writes the saved bytes back over the drive, latest record first. A byte saved twice (its
// second save read a probe of an earlier round, or, on a drive that wraps, the same place through
// another address) thus ends with what its first save read. A sector is written back only while it
// holds a block of this run (or cannot be read); one that holds anything else keeps it.
WriteBack WriteBackRecords(dev::Drive& drive, int fd, const SavedBlocks& saved) {
    WriteBack result;
    const uint32_t sector = std::max<uint32_t>(drive.SectorBytes(), kUnitBytes);
    for (auto it = saved.records.rbegin(); it != saved.records.rend(); ++it) {
        const size_t n = size_t(it->length);
        Buffer want = Aligned(n), now = Aligned(n), out = Aligned(n);
        if (!want || !now || !out || !ReadAllAt(fd, want.get(), n, it->at)) {
            result.failed += n / sector;
            continue;
        }
        size_t got = 0;
        const bool readable = drive.ReadDirect(it->offset, now.get(), n, &got);
        for (size_t i = 0; i < n;) {
            // Runs of sectors to write back, each run one write.
            const auto needed = [&](size_t s) {
                if (s + sector > n) return false;
                if (!readable) return true;
                if (std::memcmp(now.get() + s, want.get() + s, sector) == 0) return false;
                for (size_t u = s; u < s + sector; u += kUnitBytes)
                    if (cap::ReadTag(saved.key, it->offset + u, now.get() + u, nullptr) !=
                        cap::TagState::Foreign)
                        return true;
                return false;
            };
            if (!needed(i)) {
                i += sector;
                continue;
            }
            size_t end = i + sector;
            while (end < n && needed(end)) end += sector;
            std::memcpy(out.get(), want.get() + i, end - i);
            size_t written = 0;
            if (drive.WriteDirect(it->offset + i, out.get(), end - i, &written))
                result.sectors += (end - i) / sector;
            else
                result.failed += (end - i) / sector;
            i = end;
        }
    }
    return result;
}

// The bytes of the drive a check has saved: only those may be overwritten.
class SavedExtents {
  public:
    void Add(uint64_t start, uint64_t n) {
        uint64_t end = start + n;
        auto it = m_map.upper_bound(start);
        if (it != m_map.begin() && std::prev(it)->second >= start) --it;
        while (it != m_map.end() && it->first <= end) {
            start = std::min(start, it->first);
            end = std::max(end, it->second);
            it = m_map.erase(it);
        }
        m_map[start] = end;
    }
    bool Covers(uint64_t start, uint64_t n) const {
        auto it = m_map.upper_bound(start);
        if (it == m_map.begin()) return false;
        --it;
        return it->first <= start && it->second >= start + n;
    }

  private:
    std::map<uint64_t, uint64_t> m_map;  // start -> end, disjoint
};

std::string InUseText(const std::string& drive, const std::string& use) {
    return Format(Tr("Cannot check the capacity of %1: %2. Stop using it first; nothing was written."), drive,
                  use);
}

}  // namespace

uint64_t CheckedCapacity(const std::string& identity) {
    StateDir dir;
    if (identity.empty() || !dir.Open(false)) return 0;
    std::string text;
    if (!dir.Read(FoundName(identity), &text)) return 0;
    unsigned long long usable = 0, reported = 0;
    if (std::sscanf(text.c_str(), "usable_bytes=%llu reported_bytes=%llu", &usable, &reported) != 2) return 0;
    return usable < reported ? usable : 0;
}

uint64_t CheckedCapacity(const dev::Drive& drive) {
    // Most machines have no record at all: the drive's identity (which looks through the loop
    // devices and udev's database) is worked out only when there are some.
    StateDir dir;
    if (!dir.Open(false)) return 0;
    bool any = false;
    if (DIR* d = fdopendir(dup(dir.Fd()))) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            any = any || (name.rfind("capacity-", 0) == 0 && name.size() > 6 &&
                          name.compare(name.size() - 6, 6, ".found") == 0);
        }
        closedir(d);
    }
    return any ? CheckedCapacity(drive.Identity()) : 0;
}

bool RememberCapacity(const std::string& identity, uint64_t usableBytes, uint64_t reportedBytes) {
    StateDir dir;
    if (!dir.Open(usableBytes < reportedBytes)) return usableBytes >= reportedBytes;
    if (usableBytes >= reportedBytes) return dir.Remove(FoundName(identity));
    char text[96];
    std::snprintf(text, sizeof text, "usable_bytes=%llu reported_bytes=%llu\n",
                  static_cast<unsigned long long>(usableBytes),
                  static_cast<unsigned long long>(reportedBytes));
    return dir.Write(FoundName(identity), text);
}

bool RestoreAfterStoppedCheck(dev::Drive& drive, MessageSink& messages, bool lockHeld) {
    StateDir dir;
    const std::string name = SaveName(drive.Identity());
    // Without a folder of ours nothing was saved that could be trusted to be written to a drive.
    if (!dir.Open(false) || !dir.Has(name)) return true;
    const std::string path = dir.Path() + "/" + name;
    const auto refuse = [&](const std::string& why) {
        messages.ShowMessage(MsgIcon::Warning, Format(Tr("A capacity check of %1 was stopped and left blocks "
                                                         "to write back (%2), but %3. Nothing was "
                                                         "written."),
                                                      drive.Path(), path, why));
        return false;
    };
    if (!lockHeld && !drive.LockLayout(kLockWaitMs))
        return refuse(
            Format(Tr("the drive could not be locked: %1"), dev::SystemErrorText(dev::LastError())));
    struct Unlock {
        dev::Drive& d;
        bool held;
        ~Unlock() {
            if (!held) d.UnlockLayout();
        }
    } unlock{drive, lockHeld};
    std::string use = drive.InUse();
    if (use.empty()) use = drive.PartitionsInUse(PlanInitializeDrive(0));
    if (!use.empty()) return refuse(Format(Tr("the drive is in use: %1"), use));

    const int fd = openat(dir.Fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return refuse(dev::SystemErrorText(errno));
    SavedBlocks saved;
    const bool parsed = ParseSaveFile(fd, &saved);
    if (!parsed || (saved.headerWhole && saved.driveBytes != drive.LengthBytes())) {
        close(fd);
        return refuse(Tr("the file cannot be read as blocks saved from this drive"));
    }
    const WriteBack back = WriteBackRecords(drive, fd, saved);
    close(fd);
    if (back.failed > 0 || (back.sectors > 0 && !drive.Flush())) {
        return refuse(Format(Tr("%1 sectors could not be written back"), back.failed));
    }
    dir.Remove(name);
    if (back.sectors > 0)
        messages.ShowMessage(
            MsgIcon::Information,
            Format(
                Tr("A capacity check of %1 was stopped before it finished; the %2 sectors it had overwritten "
                   "were written back."),
                drive.Path(), back.sectors));
    return true;
}

CCapacityCheck::CCapacityCheck(MessageSink& messages) : m_messages(messages) {}

CCapacityCheck::~CCapacityCheck() = default;

uint64_t CCapacityCheck::ReportedBytes() const {
    return m_drive ? m_drive->LengthBytes() : 0;
}

bool CCapacityCheck::Open(const std::string& drivePath, const dev::OpenOptions& options) {
    Reset();
    m_path = drivePath;
    m_drive = m_pProvider ? m_pProvider->OpenDrive(drivePath) : dev::OpenDriveDevice(drivePath, options);
    const auto refuse = [this](const std::string& why) {
        m_messages.ShowMessage(MsgIcon::Warning, why);
        m_drive.reset();
        return false;
    };
    if (!m_drive) {
        const int code = dev::LastError();
        if (code == ENOTBLK) return refuse(dev::NotADriveText(drivePath));
        m_messages.ShowMessage(MsgIcon::Error, dev::SystemErrorText(code));
        return refuse("Unable to open " + drivePath);
    }
    std::string disk;
    if (dev::PartitionOfNode(drivePath, &disk))
        return refuse(
            Format(Tr("%1 is a partition; a capacity check takes a whole drive (/dev/%2)"), drivePath, disk));
    if (m_drive->LengthBytes() == 0) return refuse(Tr("No medium in the drive"));
    if (m_drive->SectorBytes() > kProbeBytes)
        return refuse(
            Format(Tr("%1 has sectors of %2 bytes; a capacity check takes sectors of up to %3 bytes"),
                   drivePath, m_drive->SectorBytes(), kProbeBytes));
    if (m_drive->LengthBytes() < cap::kSmallestDrive)
        return refuse(Format(Tr("%1 is too small for a capacity check (less than %2 MiB)"), drivePath,
                             cap::kSmallestDrive >> 20));
    return true;
}

std::string CCapacityCheck::Question() const {
    return Format(
        Tr("Check the capacity of %1 (%2 GB reported)? Test blocks are written across the whole drive; "
           "what they replace is saved first and written back, so nothing on it is lost."),
        m_path, GbFigure(ReportedBytes()));
}

int CCapacityCheck::Run(ProgressSink* progress) {
    m_result = Result{};
    const auto start = std::chrono::steady_clock::now();
    if (!m_drive) {
        m_messages.ShowMessage(MsgIcon::Warning, Tr("No drive is open"));
        return 1;
    }
    dev::Drive& drive = *m_drive;
    const auto warn = [this](const std::string& text) { m_messages.ShowMessage(MsgIcon::Warning, text); };

    // The whole check holds the drive's lock: nothing else reads a table from it or writes it while
    // it holds test blocks.
    if (!drive.LockLayout(kLockWaitMs)) {
        const int code = dev::LastError();
        m_messages.ShowMessage(MsgIcon::Error, dev::SystemErrorText(code));
        warn(
            Format(Tr("Cannot check the capacity of %1: the drive could not be locked. Nothing was written."),
                   m_path));
        return 1;
    }
    struct Unlock {
        dev::Drive& d;
        ~Unlock() { d.UnlockLayout(); }
    } unlock{drive};
    if (!RestoreAfterStoppedCheck(drive, m_messages, true)) return 1;
    std::string use = drive.InUse();
    // Every partition is written under: a process that holds one open would read test blocks.
    if (use.empty()) use = drive.PartitionsInUse(PlanInitializeDrive(0));
    if (!use.empty()) {
        warn(InUseText(m_path, use));
        return 1;
    }

    StateDir dir;
    if (!dir.Open(true)) {
        warn(dir.Error());
        warn(Tr("The capacity check needs a place to save the blocks it overwrites. Nothing was written."));
        return 1;
    }
    const std::string identity = drive.Identity();
    const std::string saveName = SaveName(identity);
    const cap::RunKey key = cap::NewRunKey();
    SaveWriter save;
    if (!save.Create(dir, saveName, key, drive.LengthBytes())) {
        m_messages.ShowMessage(MsgIcon::Error, dev::SystemErrorText(errno));
        warn(Format(Tr("Cannot create %1/%2. Nothing was written."), dir.Path(), saveName));
        dir.Remove(saveName);
        return 1;
    }

    cap::CapacitySearch search(drive.LengthBytes(), drive.SectorBytes(), m_searchOptions);
    const uint64_t lowBytes = search.Options().lowBytes;
    SavedExtents saved;
    Buffer probe = Aligned(kProbeBytes), readBack = Aligned(kProbeBytes), chunk = Aligned(kChunkBytes),
           chunkBack = Aligned(kChunkBytes);
    if (progress) {
        progress->SetRange32(0, 1000);
        progress->SetPos(0);
    }

    // What went wrong, when the check cannot go on; everything it overwrote is written back all the
    // same.
    std::string failure;
    int failureCode = 0;
    const auto fail = [&](const std::string& why) {
        failureCode = dev::LastError();
        failure = why;
    };
    // Writes only what was saved: the last guard against overwriting a byte the save file lacks.
    const auto write = [&](uint64_t offset, const uint8_t* data, size_t n) {
        size_t written = 0;
        if (!saved.Covers(offset, n)) {
            dev::SetLastError(EFAULT);
            return false;
        }
        return drive.WriteDirect(offset, data, n, &written);
    };
    // Unit by unit: this run's blocks for this place, for another place (the drive wraps), or not.
    const auto judge = [&](uint64_t offset, const uint8_t* data, size_t n, uint64_t* movedAt,
                           uint64_t* movedFrom) {
        bool own = true;
        for (size_t u = 0; u < n; u += kUnitBytes) {
            uint64_t other = 0;
            const cap::TagState t = cap::ReadTag(key, offset + u, data + u, &other);
            if (t == cap::TagState::Moved) {
                *movedAt = offset + u;
                *movedFrom = other;
                return cap::ProbeState::Moved;
            }
            own = own && t == cap::TagState::Own;
        }
        return own ? cap::ProbeState::Good : cap::ProbeState::Lost;
    };

    while (failure.empty() && !CancelRequested()) {
        const std::vector<uint64_t> positions = search.NextRound();
        if (positions.empty()) break;
        const bool survey = search.Rounds() == 0;
        std::vector<cap::ProbeResult> results(positions.size());
        std::vector<bool> written(positions.size(), false);

        // 1. Save: read what is there, append it to the file, flush the file.
        if (survey) {
            for (uint64_t at = 0; at < lowBytes && failure.empty(); at += kChunkBytes) {
                const size_t n = size_t(std::min<uint64_t>(kChunkBytes, lowBytes - at));
                size_t got = 0;
                if (!drive.ReadDirect(at, chunk.get(), n, &got))
                    fail(Format(Tr("the start of the drive cannot be read (byte %1)"), at));
                else if (!save.Append(at, chunk.get(), n))
                    fail(Format(Tr("the blocks could not be saved to %1"), dir.Path() + "/" + saveName));
            }
        }
        for (size_t i = 0; i < positions.size() && failure.empty(); ++i) {
            results[i].offset = positions[i];
            size_t got = 0;
            if (!drive.ReadDirect(positions[i], probe.get(), kProbeBytes, &got)) {
                // What cannot be read cannot be saved, so it is not written either.
                results[i].state = cap::ProbeState::ReadFailed;
                continue;
            }
            // A block of this run already there: an earlier write through another address landed
            // here.
            uint64_t at = 0, from = 0;
            if (judge(positions[i], probe.get(), kProbeBytes, &at, &from) == cap::ProbeState::Moved)
                search.AddWrapEvidence(at, from);
            if (!save.Append(positions[i], probe.get(), kProbeBytes))
                fail(Format(Tr("the blocks could not be saved to %1"), dir.Path() + "/" + saveName));
            written[i] = true;
        }
        if (failure.empty() && !save.Sync())
            fail(Format(Tr("the blocks could not be saved to %1"), dir.Path() + "/" + saveName));
        if (!failure.empty() || CancelRequested()) break;
        if (survey) saved.Add(0, lowBytes);
        for (size_t i = 0; i < positions.size(); ++i)
            if (written[i]) saved.Add(positions[i], kProbeBytes);

        // 2. Probe: each place gets its own block, then the low window is written over, so that a
        // small cache no longer holds the probes when they are read back.
        for (size_t i = 0; i < positions.size(); ++i) {
            if (!written[i]) continue;
            cap::FillBlocks(key, positions[i], probe.get(), kProbeBytes);
            if (!write(positions[i], probe.get(), kProbeBytes))
                results[i].state = cap::ProbeState::WriteFailed;
        }
        for (uint64_t at = 0; at < lowBytes && failure.empty(); at += kChunkBytes) {
            const size_t n = size_t(std::min<uint64_t>(kChunkBytes, lowBytes - at));
            cap::FillBlocks(key, at, chunk.get(), n);
            if (!write(at, chunk.get(), n))
                fail(Format(Tr("the start of the drive cannot be written (byte %1)"), at));
        }
        if (failure.empty() && !drive.Flush()) fail(Tr("the drive could not flush its writes"));
        if (!failure.empty()) break;

        // 3. Read back.
        for (size_t i = 0; i < positions.size(); ++i) {
            if (!written[i] || results[i].state == cap::ProbeState::WriteFailed) continue;
            size_t got = 0;
            if (!drive.ReadDirect(positions[i], readBack.get(), kProbeBytes, &got)) {
                results[i].state = cap::ProbeState::ReadFailed;
                continue;
            }
            uint64_t at = 0, from = 0;
            results[i].state = judge(positions[i], readBack.get(), kProbeBytes, &at, &from);
            if (results[i].state == cap::ProbeState::Moved) {
                search.AddWrapEvidence(at, from);
                results[i].movedFrom = positions[i];  // recorded above, unit by unit
            }
        }
        if (survey) {
            // The low window is what the search counts as good from the start: a drive that does
            // not keep it shows as damaged there.
            for (uint64_t at = 0; at < lowBytes; at += kChunkBytes) {
                const size_t n = size_t(std::min<uint64_t>(kChunkBytes, lowBytes - at));
                size_t got = 0;
                const bool read = drive.ReadDirect(at, chunkBack.get(), n, &got);
                for (size_t b = 0; b < n; b += kProbeBytes) {
                    uint64_t movedAt = 0, movedFrom = 0;
                    cap::ProbeState s =
                        read ? judge(at + b, chunkBack.get() + b, kProbeBytes, &movedAt, &movedFrom)
                             : cap::ProbeState::ReadFailed;
                    if (s == cap::ProbeState::Moved) {
                        search.AddWrapEvidence(movedAt, movedFrom);
                        s = cap::ProbeState::Lost;
                    }
                    if (s != cap::ProbeState::Good) results.push_back({at + b, s, 0});
                }
            }
        }
        search.Record(results);
        if (progress) {
            const int done = search.Rounds(), left = search.RoundsLeft();
            progress->SetPos(900 * done / (done + left + 1));
        }
    }

    // 4. Write back, flush, and only then let the save file go.
    const int fd = openat(dir.Fd(), saveName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    SavedBlocks blocks;
    WriteBack back;
    bool restored = fd >= 0 && ParseSaveFile(fd, &blocks);
    if (restored) {
        back = WriteBackRecords(drive, fd, blocks);
        restored = back.failed == 0 && drive.Flush();
    }
    if (fd >= 0) close(fd);
    if (!restored) {
        if (!failure.empty()) {
            m_messages.ShowMessage(MsgIcon::Error, dev::SystemErrorText(failureCode ? failureCode : EIO));
            warn(Format(Tr("The capacity check of %1 failed: %2."), m_path, failure));
        }
        warn(
            Format(Tr("The capacity check could not write back %1 sectors of %2; they are kept in %3 and are "
                      "written back before the next command changes the drive."),
                   back.failed, m_path, dir.Path() + "/" + saveName));
        return 1;
    }
    dir.Remove(saveName);
    if (progress) progress->SetPos(1000);
    m_result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!failure.empty()) {
        m_messages.ShowMessage(MsgIcon::Error, dev::SystemErrorText(failureCode ? failureCode : EIO));
        warn(Format(Tr("The capacity check of %1 failed: %2. Everything it overwrote was written back."),
                    m_path, failure));
        return 1;
    }
    if (CancelRequested()) {
        m_result.stopped = true;
        return 0;
    }
    m_result.finding = search.Result();
    // What the scan offers on this drive from now on.
    const cap::Finding& f = m_result.finding;
    if (!RememberCapacity(identity, f.verdict == cap::Verdict::Fake ? f.usableBytes : f.reportedBytes,
                          f.reportedBytes))
        warn(Format(Tr("What the check found could not be kept in %1: %2"), dir.Path(),
                    dev::SystemErrorText(errno)));
    return 0;
}

std::string CCapacityCheck::Summary() const {
    const cap::Finding& f = m_result.finding;
    if (m_result.stopped) return Tr("The capacity check was stopped; the drive is as it was.");
    const std::string usable = GbFigure(f.usableBytes), reported = GbFigure(f.reportedBytes);
    switch (f.verdict) {
        case cap::Verdict::Genuine:
            return Format(Tr("This drive holds what it reports: %1 GB. Every place checked kept its data."),
                          reported);
        case cap::Verdict::Damaged:
            return Format(
                Tr("This drive holds what it reports (%1 GB), but it failed to keep data at %2 of the %3 "
                   "places checked. Do not trust it with data."),
                reported, f.badProbes, f.probes);
        case cap::Verdict::Fake:
            break;
    }
    switch (f.kind) {
        case cap::FakeKind::Wrapping:
            return Format(
                Tr("This drive holds about %1 GB, not %2 GB. Data written past %1 GB lands on top of data "
                   "at its start."),
                usable, reported);
        case cap::FakeKind::Failing:
            return Format(Tr("This drive holds about %1 GB, not %2 GB. Writing past %1 GB fails."), usable,
                          reported);
        default:
            return Format(
                Tr("This drive holds about %1 GB, not %2 GB. Data written past %1 GB will be lost."), usable,
                reported);
    }
}

}  // namespace qv
